#include "platform/system_info.h"

#include <sched.h>
#include <unistd.h>

namespace NVyr::NPlatform
{
	size_t fg_PageSize() noexcept
	{
		static size_t const s_PageSize = size_t(sysconf(_SC_PAGESIZE));
		return s_PageSize;
	}

	unsigned fg_ProcessorCount() noexcept
	{
		cpu_set_t Set;
		if (sched_getaffinity(0, sizeof(Set), &Set) == 0)
			return unsigned(CPU_COUNT(&Set));
		long Count = sysconf(_SC_NPROCESSORS_ONLN);
		return Count > 0 ? unsigned(Count) : 1;
	}
}
