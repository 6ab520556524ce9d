#include <cstdlib>

#include "dormund.h"

void* AllocateZeroed(size_t size) {
    return std::calloc(1, size);
}
