#pragma once
// Between recordDecoder and the simdjson reader, which on x86-64 is built
// for AVX2 and must only run on a processor that has it. The record's
// containers change size only through the functions below, built plainly.
#include <cstddef>
#include <string_view>

#include "chat/transcript_record.hpp"

namespace chat {

struct simdKernel;
simdKernel* simdKernelNew();
void simdKernelFree(simdKernel* k);
bool simdKernelDecode(simdKernel* k, std::string_view line, size_t capacity, transcriptRecord& out);

recordBlock& addBlock(recordContent& c);
recordQuestion& addQuestion(recordToolInput& in);
recordOption& addOption(recordQuestion& q);
recordThought& addThought(transcriptRecord& r);
void resetContent(recordContent& c);
void resetInput(recordToolInput& in);
void clearQuestions(recordToolInput& in);
void clearOptions(recordQuestion& q);
void clearThoughts(transcriptRecord& r);

}  // namespace chat
