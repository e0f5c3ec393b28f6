#pragma once
// Runs a piece of a test in a forked child under an alarm: a crash, a hang or a failed step ends the child
// alone, and the parent learns which. The child's result is its exit code (0 = passed). A child that runs
// under an address-space limit sets it above what the process maps already.

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace NVyr::NMem::NTest
{
	struct CChildResult
	{
		int m_Status = -1; // from waitpid; -1 when fork failed

		[[nodiscard]] bool f_Passed() const { return m_Status >= 0 && WIFEXITED(m_Status) && WEXITSTATUS(m_Status) == 0; }
		[[nodiscard]] std::string f_Text() const
		{
			if (m_Status < 0)
				return "fork failed";
			if (WIFEXITED(m_Status))
				return "exit " + std::to_string(WEXITSTATUS(m_Status));
			if (WIFSIGNALED(m_Status))
				return WTERMSIG(m_Status) == SIGALRM ? std::string("hung") : std::string("signal ") + strsignal(WTERMSIG(m_Status));
			return "status " + std::to_string(m_Status);
		}
	};

	template <typename t_FBody>
	[[nodiscard]] CChildResult fg_RunInChild(unsigned _Seconds, t_FBody &&_fBody)
	{
		pid_t Child = fork();
		if (Child < 0)
			return {};
		if (Child == 0)
		{
			// A fault ends the child at once with its signal: no crash report of a process that is expected to fail.
			for (int Signal : {SIGALRM, SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP})
				signal(Signal, SIG_DFL);
			alarm(_Seconds);
			_exit(_fBody());
		}
		int Status = 0;
		while (waitpid(Child, &Status, 0) < 0)
		{
		}
		return {Status};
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
