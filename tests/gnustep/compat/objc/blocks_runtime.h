// Blocks with the GCC runtime come from the BlocksRuntime library.
#include <Block.h>
