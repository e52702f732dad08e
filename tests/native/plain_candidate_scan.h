// The recursive miner's scan of the transactions as it ran before it was
// split into row blocks: one row at a time on the calling thread. It is kept
// unchanged as the reference the parallel scan must equal bit for bit.
#pragma once

#include <vector>

#include "mining/recursive/candidate_scan.h"
#include "core/deadline.h"
#include "mining/recursive/utility_list.h"

namespace dalmek::plain {

// Fills what dalmek::scan_candidates (mining/recursive/candidate_scan.h) fills, row by
// row; `row_ticker` counts one step per row as the rows are scanned.
void scan_candidates(const dalmek::ScanSources& in, const dalmek::ScanTargets& out,
                     std::vector<dalmek::UL>& lists, const dalmek::Deadline& deadline,
                     dalmek::DeadlineTicker& row_ticker);

}  // namespace dalmek::plain
