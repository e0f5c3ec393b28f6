/*
 * Answers questions about memory, processors and CPU features from sysconf, /proc, the scheduler
 * and CPUID. The /proc readers share one routine that fills a caller's stack buffer, and the
 * feature tests share one guarded read of CPUID leaf 1. Page sizes are read once and kept, while
 * the large page pool and the processor count are asked for anew on each call.
 */
#include "platform/system_info.h"

#include <cerrno>
#include <cpuid.h>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

namespace NVyr::NPlatform
{
	size_t fg_PageSize() noexcept
	{
		static size_t const s_PageSize = size_t(sysconf(_SC_PAGESIZE));
		return s_PageSize;
	}

	bool fg_ReadSmallFile(char const *_pPath, char *_pBuffer, size_t _BufferSize) noexcept
	{
		int File = open(_pPath, O_RDONLY | O_CLOEXEC);
		if (File < 0)
			return false;
		size_t Length = 0;
		// One byte stays reserved for the terminator, and reading goes on until end of file
		// because a single read may return only part. Longer content is cut without an error.
		while (Length + 1 < _BufferSize)
		{
			ssize_t Read = read(File, _pBuffer + Length, _BufferSize - 1 - Length);
			if (Read < 0 && errno == EINTR)
				continue;
			if (Read <= 0)
				break;
			Length += size_t(Read);
		}
		close(File);
		_pBuffer[Length] = 0;
		return Length != 0;
	}

	namespace
	{
		size_t fg_ReadHugePageSize() noexcept
		{
			char Buffer[4096];
			if (!fg_ReadSmallFile("/proc/meminfo", Buffer, sizeof(Buffer)))
				return 0;
			char const *pLine = std::strstr(Buffer, "Hugepagesize:");
			if (!pLine)
				return 0;
			// Skips the 13 characters of the label; strtoull passes over the blanks and stops at
			// the unit. "Hugepagesize: 2048 kB" gives 2048 * 1024 = 2097152 bytes.
			return size_t(std::strtoull(pLine + 13, nullptr, 10)) * 1024;
		}
	}

	size_t fg_LargePageMinimum() noexcept
	{
		static size_t const s_HugePageSize = fg_ReadHugePageSize();
		// An unreadable size arrives as 0 and so loses to the page size.
		return s_HugePageSize > fg_PageSize() ? s_HugePageSize : fg_PageSize();
	}

	bool fg_LargePagesAvailable() noexcept
	{
		char Buffer[64];
		if (!fg_ReadSmallFile("/proc/sys/vm/nr_hugepages", Buffer, sizeof(Buffer)))
			return false;
		return std::strtoull(Buffer, nullptr, 10) > 0;
	}

	unsigned fg_ProcessorCount() noexcept
	{
		cpu_set_t Set;
		// The affinity mask can be smaller than the number of processors online, which serves only
		// as the fallback.
		if (sched_getaffinity(0, sizeof(Set), &Set) == 0)
			return unsigned(CPU_COUNT(&Set));
		long Count = sysconf(_SC_NPROCESSORS_ONLN);
		return Count > 0 ? unsigned(Count) : 1;
	}

	void fg_CpuId(unsigned _Leaf, unsigned (&_oRegisters)[4]) noexcept
	{
		__cpuid(_Leaf, _oRegisters[0], _oRegisters[1], _oRegisters[2], _oRegisters[3]);
	}

	namespace
	{
		// Leaf 1's registers, or zeros when the processor reports no leaf 1.
		void fg_CpuIdLeaf1(unsigned (&_oRegisters)[4]) noexcept
		{
			fg_CpuId(0, _oRegisters);
			// Leaf 0 returns the highest basic leaf in eax.
			if (_oRegisters[0] < 1)
			{
				_oRegisters[0] = _oRegisters[1] = _oRegisters[2] = _oRegisters[3] = 0;
				return;
			}
			fg_CpuId(1, _oRegisters);
		}
	}

	bool fg_HasMmxSseSse2() noexcept
	{
		unsigned Registers[4];
		fg_CpuIdLeaf1(Registers);
		unsigned const Needed = (1u << 23) | (1u << 25) | (1u << 26);
		// Compared with the whole mask, as a non-zero test would pass with just one of the three.
		return (Registers[3] & Needed) == Needed;
	}

	bool fg_HypervisorPresent() noexcept
	{
		unsigned Registers[4];
		fg_CpuIdLeaf1(Registers);
		return (Registers[2] >> 31) & 1;
	}
}
