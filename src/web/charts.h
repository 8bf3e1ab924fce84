#pragma once

// The two charts of the overview, drawn on the server as inline SVG (the
// page runs no script, and its content security policy keeps out images
// from data: addresses): archive sizes over time, and how long syncs took
// with the bytes they fetched.

#include <string>
#include <vector>

#include "server/history.h"

namespace tb::web {

// One point per successful archive run: its size over its time. Empty text
// when there is none.
std::string ArchiveSizeChart(const std::vector<server::HistoryEntry>& h);

// At most one point per hour: the longest successful sync of that hour as a
// dot, the bytes its syncs fetched as a bar. Empty text when there is none.
std::string SyncChart(const std::vector<server::HistoryEntry>& h);

}  // namespace tb::web
