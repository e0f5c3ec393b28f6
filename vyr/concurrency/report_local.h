#pragma once
// Calls from one actor to a member of another: the call runs on the target's first queue, and its outcome
// (the member's completion, or the exception it raised) reaches a continuation on the reply actor's second
// queue. A call whose target is gone before it ran is answered with CExceptionActorDeleted "Actor called has
// been deleted". The record moves from message to message, never shared.

#include "vyr/concurrency/actor.h"
#include "vyr/concurrency/async_result.h"
#include "vyr/ptr/unique_pointer.h"

#include <exception>
#include <utility>

namespace NVyr::NConcurrency
{
	template <typename t_CTarget>
	struct TCReportLocal
	{
		void (t_CTarget::*m_fMember)() = nullptr;
		TCAsyncResult<void> m_Result;
		uint32_t m_bAnswered = 0;
		NFunctional::TCFunction<void(TCAsyncResult<void> &)> m_fContinuation;
		TCActor<CConcurrentActor> m_ReplyActor;
		TCActor<t_CTarget> m_TargetActor; // cleared once the call has run or been answered otherwise
	};

	namespace NPrivate
	{
		// The message of a call. Freed with the target still set, the call never ran: it is answered.
		template <typename t_CTarget>
		class TCReportMessage
		{
		public:
			using CRecord = TCReportLocal<t_CTarget>;

			explicit TCReportMessage(NPtr::TCUniquePointer<CRecord> &&_pRecord) noexcept
				: m_pRecord(std::move(_pRecord))
			{
			}
			TCReportMessage(TCReportMessage &&) noexcept = default;
			TCReportMessage(TCReportMessage const &) = delete;
			TCReportMessage &operator=(TCReportMessage const &) = delete;
			~TCReportMessage()
			{
				if (m_pRecord.f_IsEmpty() || !m_pRecord->m_TargetActor)
					return;
				m_pRecord->m_Result.f_SetException(std::make_exception_ptr(
					CExceptionActorDeleted(__FILE__, __LINE__, DVyrFunctionName, "Actor called has been deleted")));
				m_pRecord->m_TargetActor.f_Release();
				fs_Answer(std::move(m_pRecord));
			}

			void operator()()
			{
				CRecord &Record = *m_pRecord;
				if (Record.m_bAnswered || Record.m_Result.f_HasException())
				{
					Record.m_fContinuation(Record.m_Result);
					return;
				}
				try
				{
					(Record.m_TargetActor.f_Get()->*Record.m_fMember)();
					Record.m_Result.f_SetResult();
				}
				catch (...)
				{
					Record.m_Result.f_SetException(std::current_exception());
				}
				Record.m_bAnswered = 1;
				Record.m_TargetActor.f_Release();
				fs_Answer(std::move(m_pRecord));
			}

		private:
			static void fs_Answer(NPtr::TCUniquePointer<CRecord> &&_pRecord)
			{
				TCActor<CConcurrentActor> Reply = _pRecord->m_ReplyActor;
				Reply->f_PostSecond(TCReportMessage(std::move(_pRecord)));
			}

			NPtr::TCUniquePointer<CRecord> m_pRecord;
		};
	}

	// Calls _fMember on _Target; _fContinuation gets the outcome on _Reply.
	template <typename t_CTarget>
	void fg_CallActor(TCActor<t_CTarget> const &_Target, void (t_CTarget::*_fMember)(), TCActor<CConcurrentActor> const &_Reply,
		NFunctional::TCFunction<void(TCAsyncResult<void> &)> &&_fContinuation)
	{
		auto pRecord = NPtr::fg_MakeUnique<TCReportLocal<t_CTarget>>();
		pRecord->m_fMember = _fMember;
		pRecord->m_fContinuation = std::move(_fContinuation);
		pRecord->m_ReplyActor = _Reply;
		pRecord->m_TargetActor = _Target;
		t_CTarget *pTarget = _Target.f_Get();
		pTarget->f_Post(NPrivate::TCReportMessage<t_CTarget>(std::move(pRecord)));
	}
}
