#pragma once

#include <string>
#include <string_view>

namespace velmor::output {

// The text made harmless for a terminal: every character that could move the
// cursor, change the terminal's state or reorder what is shown becomes a
// visible escape, so text from the service or another user cannot forge what
// the reader sees. C0 controls but line feed and tab, DEL and bytes that are
// not UTF-8 become "\x1b"-style escapes; C1 controls, the bidirectional
// embeddings, overrides, isolates and marks, the line and paragraph
// separators, the zero-width space and the byte order mark become
// "\u202e"-style escapes.
std::string terminal_safe(std::string_view text);

}  // namespace velmor::output
