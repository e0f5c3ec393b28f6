#pragma once
// The limits of the process and the machine that bound how many clients one instance runs, read once at each
// start. A client is a thread and a connection: one open file, one task (a pid, a thread of the machine, a
// task of its user and of its control group), the two mappings of its stack (the stack and the guard page
// below it) and the address space they and its heap take. Reading and weighing are apart, so that the texts can be tried on any figures.

#include "vyr/str/str.h"

#include <cstdint>

namespace NVyr::NStressTester
{
	// Each figure -1 where it is unknown or sets no limit.
	struct CMachineLimits
	{
		// This process: its open-file limit (the soft one, which the program raises to the hard one) and its
		// mappings now.
		int64_t m_OpenFiles = -1;
		int64_t m_Mappings = 0;
		int64_t m_MaxMapCount = -1; // vm.max_map_count
		// The real user's limit of tasks (RLIMIT_NPROC; -1 also where it does not apply: root, or the
		// capabilities that pass it) and the user's tasks on the machine.
		int64_t m_UserTasksLimit = -1;
		int64_t m_UserTasks = 0;
		// The machine: kernel.threads-max, kernel.pid_max and its tasks now.
		int64_t m_ThreadsMax = -1;
		int64_t m_PidMax = -1;
		int64_t m_Tasks = 0;
		// The control group (this process's or one above it) that leaves the fewest tasks: its path below the
		// group root, pids.max and pids.current.
		NStr::CStr m_TaskGroup;
		int64_t m_GroupTasksMax = -1;
		int64_t m_GroupTasks = 0;
		// This process's address-space limit (RLIMIT_AS, the soft one, ulimit -v) and its address space now, in
		// bytes.
		int64_t m_AddressSpaceLimit = -1;
		int64_t m_AddressSpace = 0;
	};

	// The most clients the figures leave room for, and the limit that leaves the fewest in words: its name,
	// its value and how to raise it.
	struct CClientCapacity
	{
		uint64_t m_MaxClients = UINT64_MAX;
		NStr::CStr m_Limit;
	};

	// Descriptors the program keeps open besides its clients' connections: log files, the settings file, the
	// SDK's own and the main session's.
	inline constexpr int64_t mc_ReservedFiles = 64;
	// Threads the program may start besides its clients once they run (the SDK's I/O thread, a crash report's).
	inline constexpr int64_t mc_ReservedThreads = 4;
	// Mappings per client: a thread's stack and its guard page; and what the program may map besides them.
	inline constexpr int64_t mc_MappingsPerClient = 2;
	inline constexpr int64_t mc_ReservedMappings = 256;
	// Address space per client: its stack and guard page, its share of the heap's reservations and the SDK's
	// session (measured: bench/history/clients-address-space.md); and what the program may still reserve
	// besides (the log's waiting lines, a crash report).
	inline constexpr int64_t mc_AddressSpacePerClient = int64_t(368) << 10;
	inline constexpr int64_t mc_ReservedAddressSpace = int64_t(64) << 20;

	[[nodiscard]] CMachineLimits fg_ReadMachineLimits();
	[[nodiscard]] CClientCapacity fg_ClientCapacity(CMachineLimits const &_Limits);

	// The most open files the kernel lets one process have (fs.nr_open), what a service's unit asks for so
	// that the open-file limit is never what stops its clients.
	[[nodiscard]] uint64_t fg_MostOpenFilesPerProcess() noexcept;
}
