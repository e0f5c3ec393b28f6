#pragma once
// Checks login passwords against their stored hashes, and hashes the passwords of new resources, on a few
// threads of its own, so that the slow hash never holds up the server's epoll thread: the server hands a
// job over, goes on serving, and takes the finished jobs when the ready descriptor turns readable.
//
// Jobs and results travel under one lock; the workers touch nothing else of the server. A job still
// waiting can be withdrawn (its connection went), so abandoned logins cost no hashing. The checker keeps a
// running mean of what a job takes, so that the server can tell when a new one would be done.

#include "vyr/container/vector.h"

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

namespace NVyr::NTestServer
{
	class CPasswordChecker
	{
	public:
		struct CJob
		{
			int m_Fd = -1; // the connection waiting, with its serial number
			uint64_t m_Serial = 0;
			bool m_bMake = false; // make m_Hash from the password (at m_Ops, m_MemoryBytes) instead of checking it
			uint64_t m_Ops = 0;
			size_t m_MemoryBytes = 0;
			NContainer::TCVector<char> m_Hash; // stored hash, terminated; or the new one when made
			NContainer::TCVector<uint8_t> m_Password; // wiped once used
			bool m_bMatches = false; // checked and matching; or made
		};

		// _JobNs: what a job is taken to last until some were timed. Raises CExceptionSystemImplementation
		// when the ready descriptor cannot be made.
		CPasswordChecker(uint32_t _nThreads, int64_t _JobNs);
		~CPasswordChecker();
		CPasswordChecker(CPasswordChecker const &) = delete;
		CPasswordChecker &operator=(CPasswordChecker const &) = delete;

		// Readable while finished jobs wait.
		[[nodiscard]] int f_GetReadyFd() const noexcept { return m_ReadyFd; }
		void f_Submit(CJob &&_Job);
		// Drops the connection's job while it still waits for a thread; a job being worked on finishes.
		void f_Withdraw(int _Fd, uint64_t _Serial);
		// How long from now a job submitted now would take to be done, behind the jobs already there.
		[[nodiscard]] int64_t f_EstimateDoneNs();
		NContainer::TCVector<CJob> f_TakeDone();

	private:
		void fp_Work();

		std::mutex m_Lock;
		std::condition_variable m_JobsWaiting;
		NContainer::TCVector<CJob> m_Jobs;
		size_t m_FirstJob = 0; // m_Jobs[m_FirstJob..] wait; the ones before were taken
		size_t m_nWorking = 0; // jobs taken by a thread and not done yet
		int64_t m_JobNs = 0; // running mean of a job's time
		NContainer::TCVector<CJob> m_Done;
		bool m_bStop = false;
		int m_ReadyFd = -1;
		NContainer::TCVector<std::thread> m_Threads;
	};
}
