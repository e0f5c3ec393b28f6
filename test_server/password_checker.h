#pragma once
// Checks login passwords against their stored hashes on a few threads of its own, so that the slow hash
// never holds up the server's epoll thread: the server hands a job over, goes on serving, and takes the
// finished jobs when the ready descriptor turns readable.
//
// Jobs and results travel under one lock; the workers touch nothing else of the server.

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
			int m_Fd = -1;             // the connection waiting, with its serial number
			uint64_t m_Serial = 0;
			NContainer::TCVector<char> m_Hash;       // stored hash, terminated
			NContainer::TCVector<uint8_t> m_Password; // wiped once checked
			bool m_bMatches = false;
		};

		// Raises CExceptionSystemImplementation when the ready descriptor cannot be made.
		explicit CPasswordChecker(uint32_t _nThreads);
		~CPasswordChecker();
		CPasswordChecker(CPasswordChecker const &) = delete;
		CPasswordChecker &operator=(CPasswordChecker const &) = delete;

		// Readable while finished jobs wait.
		[[nodiscard]] int f_GetReadyFd() const noexcept { return m_ReadyFd; }
		void f_Submit(CJob &&_Job);
		NContainer::TCVector<CJob> f_TakeDone();

	private:
		void fp_Work();

		std::mutex m_Lock;
		std::condition_variable m_JobsWaiting;
		NContainer::TCVector<CJob> m_Jobs;
		NContainer::TCVector<CJob> m_Done;
		bool m_bStop = false;
		int m_ReadyFd = -1;
		NContainer::TCVector<std::thread> m_Threads;
	};
}
