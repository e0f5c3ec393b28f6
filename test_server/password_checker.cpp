#include "test_server/password_checker.h"

#include "vyr/exception/exception.h"

#include <sodium.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace NVyr::NTestServer
{
	CPasswordChecker::CPasswordChecker(uint32_t _nThreads)
	{
		m_ReadyFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
		if (m_ReadyFd < 0)
			VYR_THROW(NException::CExceptionSystemImplementation, "Linux returned an error from eventfd");
		for (uint32_t i = 0; i < _nThreads; ++i)
			m_Threads.f_InsertLast(std::thread([this] { fp_Work(); }));
	}

	CPasswordChecker::~CPasswordChecker()
	{
		{
			std::lock_guard Lock(m_Lock);
			m_bStop = true;
		}
		m_JobsWaiting.notify_all();
		for (std::thread &Thread : m_Threads)
			Thread.join();
		for (CJob &Job : m_Jobs)
			sodium_memzero(Job.m_Password.f_GetArray(), Job.m_Password.f_GetLen());
		close(m_ReadyFd);
	}

	void CPasswordChecker::f_Submit(CJob &&_Job)
	{
		{
			std::lock_guard Lock(m_Lock);
			m_Jobs.f_InsertLast(static_cast<CJob &&>(_Job));
		}
		m_JobsWaiting.notify_one();
	}

	NContainer::TCVector<CPasswordChecker::CJob> CPasswordChecker::f_TakeDone()
	{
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
				m_JobsWaiting.wait(Lock, [this] { return m_bStop || !m_Jobs.f_IsEmpty(); });
				if (m_bStop)
					return;
				Job = m_Jobs.f_TakeFirst();
			}
			char const *pPassword = Job.m_Password.f_IsEmpty() ? "" : reinterpret_cast<char const *>(Job.m_Password.f_GetArray());
			Job.m_bMatches = crypto_pwhash_str_verify(Job.m_Hash.f_GetArray(), pPassword, Job.m_Password.f_GetLen()) == 0;
			sodium_memzero(Job.m_Password.f_GetArray(), Job.m_Password.f_GetLen());
			{
				std::lock_guard Lock(m_Lock);
				m_Done.f_InsertLast(static_cast<CJob &&>(Job));
			}
			uint64_t One = 1;
			(void)!write(m_ReadyFd, &One, sizeof(One));
		}
	}
}
