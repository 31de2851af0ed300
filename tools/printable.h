// File names and messages made safe to print on a terminal or into a log.

#ifndef SUBJECT_WORKER_TOOLS_PRINTABLE_H_
#define SUBJECT_WORKER_TOOLS_PRINTABLE_H_

#include <string>

namespace subject_cut {

// `text` with every byte that a terminal could take as a control written out: C0
// controls and DEL as "\n", "\t", "\r" or "\xHH", the C1 controls (U+0080..U+009F) as
// "\u0085", bytes that are not UTF-8 as "\xHH", and the backslash itself as "\\", so
// that what is shown tells the name exactly. Other UTF-8 text is kept as it is.
std::string printable(const std::string& text);

}  // namespace subject_cut

#endif  // SUBJECT_WORKER_TOOLS_PRINTABLE_H_
