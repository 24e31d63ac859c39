// Freed memory of the host overwritten at once, so that what the page's engine
// handed the window (the text of the field being typed in, for the input method)
// is not left readable in freed blocks after the session that typed it has ended.
#pragma once

namespace qavo::freed_memory {

// Call first in main, before any other allocation matters: starts the program
// again in the same process (same id and arguments) with both allocators set to
// overwrite what is freed, and returns in the started image. Returns too if the
// program cannot be started again; its freed memory is then left as it was.
void overwrite_on_free(char** argv);

}  // namespace qavo::freed_memory
