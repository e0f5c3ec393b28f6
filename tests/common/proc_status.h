#pragma once
// What /proc says of a process's memory, for tests and benchmarks that watch it.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <unistd.h>

namespace NVyrTest
{
	// The field's number ("VmRSS:", "VmHWM:", ... in KiB); 0 when the process or the field is missing.
	inline uint64_t fg_ProcStatus(pid_t _Pid, std::string_view _Field)
	{
		std::ifstream Status("/proc/" + std::to_string(_Pid) + "/status");
		for (std::string Line; std::getline(Status, Line);)
		{
			if (Line.starts_with(_Field))
				return std::strtoull(Line.c_str() + _Field.size(), nullptr, 10);
		}
		return 0;
	}

	// The address space in use now, from /proc/self/statm; 0 when it cannot be read.
	inline uint64_t fg_AddressSpace()
	{
		unsigned long long Pages = 0;
		if (FILE *pFile = std::fopen("/proc/self/statm", "r"))
		{
			if (std::fscanf(pFile, "%llu", &Pages) != 1)
				Pages = 0;
			std::fclose(pFile);
		}
		return Pages * uint64_t(sysconf(_SC_PAGESIZE));
	}
}
