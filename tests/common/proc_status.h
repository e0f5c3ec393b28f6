#pragma once
// One field of /proc/<pid>/status, for tests and benchmarks that watch a process's memory.

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <sys/types.h>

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
}
