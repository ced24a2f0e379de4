#include "chat/transcript_record.hpp"

#include "chat/transcript_record_kernel.hpp"
#include "util/cpu_features.hpp"

namespace chat {

namespace {
// Emptied in place: the lists keep their room for the next line, which saves
// a few allocations per line on a transcript of millions.
void emptyContent(recordContent& c) {
  c.kind = jkind::absent;
  c.text = {};
  c.blocks.clear();
}
}  // namespace

void transcriptRecord::clear() {
  type = timestamp = role = sourceToolUseID = {};
  isMeta = false;
  messageKind = jkind::absent;
  messageRole = {};
  emptyContent(messageContent);
  emptyContent(content);
  thoughtsKind = jkind::absent;
  thoughts.clear();
  emptyContent(summary);
  payloadKind = jkind::absent;
  payloadType = payloadName = payloadToolName = payloadRole = payloadPhase = {};
  emptyContent(payloadContent);
  emptyContent(payloadSummary);
  titleShapeError = false;
}

recordBlock& addBlock(recordContent& c) { return c.blocks.emplace_back(); }
recordQuestion& addQuestion(recordToolInput& in) { return in.questions.emplace_back(); }
recordOption& addOption(recordQuestion& q) { return q.options.emplace_back(); }
recordThought& addThought(transcriptRecord& r) { return r.thoughts.emplace_back(); }
void resetContent(recordContent& c) { emptyContent(c); }
void resetInput(recordToolInput& in) { in = recordToolInput{}; }
void clearQuestions(recordToolInput& in) { in.questions.clear(); }
void clearOptions(recordQuestion& q) { q.options.clear(); }
void clearThoughts(transcriptRecord& r) { r.thoughts.clear(); }

struct recordDecoder::impl {
  simdKernel* fast = nullptr;
  recordDecoderNlohmann slow;
};

recordDecoder::recordDecoder() : p_(new impl) {
  // The fast reader needs what its build assumed; without it every line
  // goes through the reference reader, slower but the same records.
  if (util::avx2KernelRuns()) p_->fast = simdKernelNew();
}

recordDecoder::~recordDecoder() {
  if (p_->fast) simdKernelFree(p_->fast);
  delete p_;
}

bool recordDecoder::decode(std::string_view line, size_t capacity, transcriptRecord& out) {
  if (p_->fast) return simdKernelDecode(p_->fast, line, capacity, out);
  return p_->slow.decode(line, out);
}

}  // namespace chat
