#pragma once
// The "resume-rewrite" command: turns the run line of every stored session
// whose conversation is known without doubt into its harness's resume
// command, reports the sessions it leaves alone, and writes
// "resume_hints.txt".
#include <ostream>

namespace runs {

// Works on the snapshot files only (no running host is contacted); the
// report goes to `out`. Always 0.
int runResumeRewrite(std::ostream& out);

}  // namespace runs
