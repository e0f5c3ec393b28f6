/*
 * Keeps caller-owned entries in a locked list and runs their callbacks from its tail, one at a
 * time. A run sorts only once, at its start, so an entry registered meanwhile sits at the tail and
 * is looked at next.
 */
#include "vyr/lock/exit_list.h"

namespace NVyr
{
	void CExitList::f_Register(CExitEntry &_Entry)
	{
		NThread::TCLock<NThread::TMutual<>> Lock(m_Lock);
		// Linking a node that is still linked would corrupt its old neighbours; unlinking first
		// makes a repeated registration a move to the tail.
		_Entry.m_Link.f_Unlink();
		_Entry.m_Flags = (_Entry.m_Flags | CExitEntry::mc_FlagRegistered) & ~CExitEntry::mc_FlagFinished;
		m_List.f_LinkLast(_Entry);
	}

	void CExitList::f_Unregister(CExitEntry &_Entry)
	{
		NThread::TCLock<NThread::TMutual<>> Lock(m_Lock);
		_Entry.m_Link.f_Unlink();
		_Entry.m_Flags &= ~CExitEntry::mc_FlagRegistered;
	}

	void CExitList::f_Run(int64_t _MinPriority)
	{
		{
			NThread::TCLock<NThread::TMutual<>> Lock(m_Lock);
			if (!m_List.f_IsEmpty())
				m_List.f_Sort([](CExitEntry const &_Entry) { return _Entry.m_Priority; });
		}
		while (true)
		{
			CExitEntry *pLast;
			{
				NThread::TCLock<NThread::TMutual<>> Lock(m_Lock);
				pLast = m_List.f_GetLast();
				if (!pLast || pLast->m_Priority < _MinPriority)
					return;
			}
			// Callbacks run without the list's lock: they unregister themselves.
			pLast->m_fCallback(*pLast);
			NThread::TCLock<NThread::TMutual<>> Lock(m_Lock);
			// The entry is written after its callback returns, so the callback must not free it.
			pLast->m_Flags |= CExitEntry::mc_FlagFinished;
			if (m_List.f_GetLast() == pLast) // a callback that forgot to leave would run forever
			{
				pLast->m_Link.f_Unlink();
				pLast->m_Flags &= ~CExitEntry::mc_FlagRegistered;
			}
		}
	}

	void CExitList::f_RunAll()
	{
		// No priority is below INT64_MIN, so this returns only once the list is empty.
		f_Run(INT64_MIN);
		NThread::TCLock<NThread::TMutual<>> Lock(m_Lock);
		m_List.f_UnlinkAll();
	}
}
