// A build without a line editor (Windows): the prompt reads plain lines.
#include "host/LineEditor.h"

namespace host {

std::unique_ptr<LineEditor> makeLineEditor(const char *) { return nullptr; }

} // namespace host
