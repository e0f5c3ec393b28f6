/*
 * Runs password hashing on worker threads and announces results through an eventfd. f_Submit
 * queues a job and wakes a worker; fp_Work takes it, hashes it, and puts it in m_Done before
 * signalling, from where f_TakeDone collects it. m_Lock guards the queue, the counters, the mean
 * and the done list, but is not held during a hash.
 */
#include "test_server/password_checker.h"

#include "platform/futex.h"
#include "vyr/exception/exception.h"

#include <algorithm>
#include <cstring>
#include <sodium.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace NVyr::NTestServer
{
	namespace
	{
		// A plain memset of memory that is not read again may be optimized away; sodium_memzero is
		// not.
		void fg_Wipe(CPasswordChecker::CJob &_Job) noexcept
		{
			sodium_memzero(_Job.m_Password.f_GetArray(), _Job.m_Password.f_GetLen());
		}
	}

	CPasswordChecker::CPasswordChecker(uint32_t _nThreads, int64_t _JobNs)
		: m_JobNs(std::max<int64_t>(_JobNs, 1))
	{
		m_ReadyFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
		if (m_ReadyFd < 0)
			DVyrThrow(NException::CExceptionSystemImplementation, "Linux returned an error from eventfd");
		for (uint32_t i = 0; i < _nThreads; ++i)
			m_Threads.f_InsertLast(std::thread([this] { fp_Work(); }));
	}

	CPasswordChecker::~CPasswordChecker()
	{
		{
			// Set under the lock, or a worker between its test and its sleep could miss the notify
			// and the join would hang.
			std::lock_guard Lock(m_Lock);
			m_bStop = true;
		}
		m_JobsWaiting.notify_all();
		for (std::thread &Thread : m_Threads)
			Thread.join();
		for (CJob &Job : m_Jobs)
			fg_Wipe(Job);
		close(m_ReadyFd);
	}

	void CPasswordChecker::f_Submit(CJob &&_Job)
	{
		{
			std::lock_guard Lock(m_Lock);
			// Taken jobs are dropped from the front once they are the larger part, so a queue costs its length.
			if (m_FirstJob && m_FirstJob * 2 >= m_Jobs.f_GetLen())
			{
				// With 3 of 5 taken, 3 * 2 >= 5 holds and the 2 waiting jobs move to a new vector;
				// with 2 of 5 nothing moves.
				NContainer::TCVector<CJob> Waiting;
				for (size_t i = m_FirstJob; i < m_Jobs.f_GetLen(); ++i)
					Waiting.f_InsertLast(static_cast<CJob &&>(m_Jobs[i]));
				m_Jobs = static_cast<NContainer::TCVector<CJob> &&>(Waiting);
				m_FirstJob = 0;
			}
			m_Jobs.f_InsertLast(static_cast<CJob &&>(_Job));
		}
		m_JobsWaiting.notify_one();
	}

	void CPasswordChecker::f_Withdraw(int _Fd, uint64_t _Serial)
	{
		std::lock_guard Lock(m_Lock);
		for (size_t i = m_FirstJob; i < m_Jobs.f_GetLen(); ++i)
		{
			CJob &Job = m_Jobs[i];
			// The kernel reuses descriptor numbers, so the serial tells a new connection from an
			// old one.
			if (Job.m_Fd != _Fd || Job.m_Serial != _Serial)
				continue;
			fg_Wipe(Job);
			// The first waiting job fills the hole; order among waiting jobs matters little.
			if (i != m_FirstJob)
				Job = static_cast<CJob &&>(m_Jobs[m_FirstJob]);
			m_Jobs[m_FirstJob] = CJob{};
			++m_FirstJob;
			return;
		}
	}

	int64_t CPasswordChecker::f_EstimateDoneNs()
	{
		std::lock_guard Lock(m_Lock);
		// The jobs ahead are shared out among the threads; then this one's own time.
		uint64_t nAhead = uint64_t(m_Jobs.f_GetLen() - m_FirstJob) + m_nWorking;
		// Needs at least one thread. With 5 jobs ahead, 2 threads and a mean of 100 ms this gives
		// (5 / 2 + 1) * 100 = 300 ms.
		return int64_t(nAhead / m_Threads.f_GetLen() + 1) * m_JobNs;
	}

	NContainer::TCVector<CPasswordChecker::CJob> CPasswordChecker::f_TakeDone()
	{
		// The count is reset before the list is taken: a job finished in between causes at worst a
		// wake with nothing to take, while the other order could lose its signal.
		uint64_t Count;
		(void)!read(m_ReadyFd, &Count, sizeof(Count));
		std::lock_guard Lock(m_Lock);
		return static_cast<NContainer::TCVector<CJob> &&>(m_Done);
	}

	void CPasswordChecker::fp_Work()
	{
		for (;;)
		{
			CJob Job;
			{
				std::unique_lock Lock(m_Lock);
				m_JobsWaiting.wait(Lock, [this] { return m_bStop || m_FirstJob < m_Jobs.f_GetLen(); });
				if (m_bStop)
					return;
				Job = static_cast<CJob &&>(m_Jobs[m_FirstJob++]);
				++m_nWorking;
				if (m_FirstJob == m_Jobs.f_GetLen())
				{
					m_Jobs.f_Clear();
					m_FirstJob = 0;
				}
			}
			int64_t Start = NPlatform::fg_MonotonicNs();
			char const *pPassword = Job.m_Password.f_IsEmpty() ? "" : reinterpret_cast<char const *>(Job.m_Password.f_GetArray());
			if (Job.m_bMake)
			{
				char Hash[crypto_pwhash_STRBYTES];
				Job.m_bMatches = crypto_pwhash_str_alg(Hash, pPassword, Job.m_Password.f_GetLen(), Job.m_Ops, Job.m_MemoryBytes,
									 crypto_pwhash_ALG_ARGON2ID13)
					== 0;
				if (Job.m_bMatches)
					Job.m_Hash.f_InsertLast(Hash, std::strlen(Hash) + 1);
			}
			else
				Job.m_bMatches = crypto_pwhash_str_verify(Job.m_Hash.f_GetArray(), pPassword, Job.m_Password.f_GetLen()) == 0;
			// Wiped before the job reaches m_Done, which the destructor does not wipe.
			fg_Wipe(Job);
			int64_t Took = std::max<int64_t>(NPlatform::fg_MonotonicNs() - Start, 1);
			{
				std::lock_guard Lock(m_Lock);
				--m_nWorking;
				// Weighted to the recent jobs: the cost follows the stored hashes and the machine's load.
				m_JobNs += (Took - m_JobNs) / 8;
				m_JobNs = std::max<int64_t>(m_JobNs, 1);
				m_Done.f_InsertLast(static_cast<CJob &&>(Job));
			}
			uint64_t One = 1;
			(void)!write(m_ReadyFd, &One, sizeof(One));
		}
	}
}
