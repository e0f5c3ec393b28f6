// A plain library that the crash child loads after its first report: the later report's stack trace passes
// through this function.

extern "C" [[gnu::noinline, gnu::visibility("default")]] void VyrTestCallThrough(void (*_fCallback)())
{
	_fCallback();
	asm volatile(""); // no tail call: this frame stays on the stack
}
