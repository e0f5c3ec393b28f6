#pragma once
// What of an address range is in memory, for tests of what a thread keeps.

#include <cstddef>
#include <cstdint>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

namespace NVyrTest
{
	// Resident pages of the whole pages in [_Low, _End); SIZE_MAX for an empty range or a failed query. A page
	// only read maps the shared zero page and counts as resident here.
	inline size_t fg_ResidentPages(uintptr_t _Low, uintptr_t _End)
	{
		size_t const Page = size_t(sysconf(_SC_PAGESIZE));
		_Low &= ~(Page - 1);
		if (_End <= _Low)
			return SIZE_MAX;
		std::vector<unsigned char> Vector((_End - _Low) / Page + 1);
		if (mincore(reinterpret_cast<void *>(_Low), _End - _Low, Vector.data()) != 0)
			return SIZE_MAX;
		size_t n = 0;
		for (size_t i = 0; i < (_End - _Low) / Page; ++i)
			n += Vector[i] & 1;
		return n;
	}

	// Pages of [_Low, _End) that hold memory of this process alone: written private pages (present and
	// mapped once), not the shared zero page a read maps. SIZE_MAX when the page map cannot be read.
	inline size_t fg_PrivatePages(uintptr_t _Low, uintptr_t _End)
	{
		size_t const Page = size_t(sysconf(_SC_PAGESIZE));
		_Low &= ~(Page - 1);
		if (_End <= _Low)
			return SIZE_MAX;
		size_t const nPages = (_End - _Low) / Page;
		std::vector<uint64_t> Entries(nPages);
		int File = open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
		if (File < 0)
			return SIZE_MAX;
		ssize_t Read = pread(File, Entries.data(), nPages * 8, off_t(_Low / Page * 8));
		close(File);
		if (Read != ssize_t(nPages * 8))
			return SIZE_MAX;
		size_t n = 0;
		for (uint64_t Entry : Entries)
			n += (Entry >> 63 & 1) && (Entry >> 56 & 1);
		return n;
	}
}
