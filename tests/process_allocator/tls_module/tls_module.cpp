// Loaded with dlopen by the process-allocator tests: its thread-local block is large and over-aligned, so the
// loader allocates it per thread through the process's allocator.

#include <cstddef>
#include <cstdint>

namespace
{
	thread_local unsigned char t_Big[1 << 20];
	alignas(256) thread_local uint64_t t_Aligned = 42;
}

// Writes a thread's pattern into its block and reports the block's addresses.
extern "C" [[gnu::visibility("default")]] uint64_t fg_TouchThreadLocals(uint8_t _Pattern, void **_ppBig, void **_ppAligned)
{
	for (size_t i = 0; i < sizeof(t_Big); i += 4096)
		t_Big[i] = _Pattern;
	*_ppBig = t_Big;
	*_ppAligned = &t_Aligned;
	uint64_t Sum = t_Aligned;
	for (size_t i = 0; i < sizeof(t_Big); i += 4096)
		Sum += t_Big[i];
	return Sum;
}
