#pragma once
// The application's own log file: writers on any thread hand it bytes, which it keeps in memory; its writer
// thread "ZO_LogFile" appends them to the current file every 5 seconds (the timer context wakes it), as
// soon as mc_WakeBytes wait, and once more when it stops, so the disk is touched by one thread and writers
// never wait for it. f_Close tells the owner what could not be saved in the end.
//
// Rotation: files lie in one directory and are named by the local date and time at which they began
// ("2014-03-07_09.05.02.041" + suffix + ".log"). A write that brings the current file to 512 KB, or the first
// write after the rotation period has passed, names a new file; the writer thread switches at its next
// flush, and that whole batch goes to the new file (and does not count towards its size). A current file that
// got no line yet (the disk is full) takes the batch itself, and one that has none at the close goes: no empty
// file is left behind.
//
// State and locks: m_Lock guards every member below it; the writer thread takes it only to move the buffer
// into its batch and to read the name, and writes the file without it. The batch, the last name written
// and the open file belong to the writer thread (CWriter), and to f_Close once that thread has ended.
//   pending bytes = bytes in m_Buffer from its start; pending bytes <= mc_BufferLimit while m_bWriteFailing
//   a batch that fails to be written stays pending and is retried at the next flush; meanwhile writes
//   collect in the buffer up to mc_BufferLimit, beyond which they are dropped and counted, and so is every
//   write after the first dropped one until the writer thread takes the buffer: the count (lines, bytes, the
//   time span and the reason) is written into the file as a stamped line of its own at the place where the
//   text went missing. Once the retried batch is written, what collected meanwhile follows at once. While
//   the file can be written, nothing is dropped: a large buffer wakes the writer thread instead.
//   A write that fails part way (a full disk) keeps the whole lines it got, the file cut back after the last
//   of them; the retry goes on from the line after, in whichever file is current by then: every line is
//   written once, whole and in order.
//   What is still unwritten when f_Close has made its last try is given up and counted for the owner.

#include "vyr/container/vector.h"
#include "vyr/file/file.h"
#include "vyr/file/file_system.h"
#include "vyr/file/file_utilities.h"
#include "vyr/format/format.h"
#include "vyr/functional/on_scope_exit.h"
#include "vyr/str/str.h"
#include "vyr/str/str_compare.h"
#include "vyr/stream/binary_stream_memory.h"
#include "vyr/process_wide/stop_thread_at_exit.h"
#include "vyr/process_wide/timer_context.h"
#include "vyr/thread/event_auto_reset_aggregate.h"
#include "vyr/lock/mutual.h"
#include "vyr/thread/thread.h"
#include "vyr/time/clock.h"
#include "vyr/time/format_time.h"
#include "vyr/time/time.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>

namespace NVyr::NLog
{
	template <typename t_CClock>
	class TCLogFileThread : public NThread::CThread
	{
	public:
		static constexpr int64_t mc_SizeLimit = 0x80000;
		// What may wait in memory while the file cannot be written.
		static constexpr int64_t mc_BufferLimit = int64_t(16) << 20;
		// Pending bytes that wake the writer thread before its time, while the file can be written.
		static constexpr int64_t mc_WakeBytes = int64_t(1) << 20;
		static constexpr double mc_FlushPeriod = 5.0;
		// Before the timer context (64), whose timer the writer thread removes when it stops.
		static constexpr int64_t mc_ExitPriority = 128;
		// Open flags: write, keep contents, share read, write through, uncached.
		static constexpr NFile::EFileOpen mc_OpenFlags = NFile::EFileOpen(NFile::EFileOpen_Write | NFile::EFileOpen_KeepContents | NFile::EFileOpen_ShareRead
			| NFile::EFileOpen_WriteThrough | NFile::EFileOpen_Uncached);

		// What f_Close could not save: line ends and bytes (a line dropped earlier and counted in a note that
		// could not be saved either counts as the lines it stood for), the folder and the last failure's text.
		struct CUnsaved
		{
			int64_t m_Lines = 0;
			int64_t m_Bytes = 0;
			NStr::CStr m_Directory;
			NStr::CStr m_Failure;
		};

		// The clock and the timer context must outlive the object.
		TCLogFileThread(t_CClock &_Clock, TCTimerContext<t_CClock> &_Timers) noexcept
			: m_Clock(_Clock)
			, m_Timers(_Timers)
		{
		}
		// Closes (f_Close) what is still open; what could not be saved then goes untold.
		~TCLogFileThread() override;

		// Once, before the first write: files go to _Directory (created when missing, at every flush until it
		// exists) and a new one begins every _RotationPeriod; the writer thread starts.
		void f_Open(NStr::CStr const &_Directory, NTime::CTime const &_RotationPeriod, NStr::CStr const &_Suffix);
		// Appends the bytes to the buffer; any thread. The log adds nothing, not even a line end.
		void f_Write(void const *_pData, int64_t _Length);
		void f_WriteString(NStr::CStr const &_Text) { f_Write(_Text.f_GetStr(), _Text.f_GetLength()); }
		// Stops the writer thread, which writes what waits, tries once more what is still not written and
		// gives up the rest: what it gives up is returned (nothing when every line was saved). Text written
		// later is written at destruction, as after a stop at exit.
		[[nodiscard]] CUnsaved f_Close();

		// Whether the writer thread's last flush failed (the directory, the open or the write): text then
		// waits in memory, up to mc_BufferLimit.
		[[nodiscard]] bool f_IsWriteFailing() const noexcept { return m_bWriteFailing.load(std::memory_order_relaxed); }

		// The writer thread's word on the file, for a notice where its owner's user sees it: after each flush
		// that failed, with the failure's text, and after the first that worked again, with an empty text.
		// _bChanged: the first failure since the start or since writing last worked, or the first success after.
		using FWriteState = void (*)(void *_pContext, NStr::CStr const &_Directory, NStr::CStr const &_Failure, bool _bChanged);
		// Before f_Open.
		void f_SetWriteStateHook(FWriteState _fHook, void *_pContext) noexcept
		{
			m_fWriteState = _fHook;
			m_pWriteStateContext = _pContext;
		}

		[[nodiscard]] NStr::CStr f_GetName() const override { return NStr::CStr("ZO_LogFile", NStr::EStrEncoding_Utf); }

	protected:
		uintptr_t fp_Run() override;

	private:
		// The writer thread's own state.
		struct CWriter
		{
			NContainer::TCVector<unsigned char> m_Batch;
			int64_t m_BatchLength = 0; // 0: no batch pending
			int64_t m_BatchDone = 0; // its bytes in a file already, whole lines unless a cut failed
			// The dropped-text note at the batch's end: where it begins (-1: none) and what it counts.
			int64_t m_NoteStart = -1;
			int64_t m_NoteLines = 0;
			int64_t m_NoteBytes = 0;
			NStr::CStr m_LastName;
			NFile::CFile m_File;
		};

		[[nodiscard]] NTime::CTime fp_Now();
		[[nodiscard]] NTime::CTime fp_Local(NTime::CTime const &_Time) const { return _Time + m_Clock.f_GetLocalOffset(); }
		[[nodiscard]] NTime::CTime fp_NextRotation(NTime::CTime const &_Now) const noexcept;
		void fp_SetFileName(NTime::CTime const &_LocalTime);
		void fp_TakeBatch(CWriter &_Writer);
		// True when it wrote a batch that an earlier flush had failed to write: the caller flushes again
		// for what came meanwhile.
		bool fp_Flush(CWriter &_Writer);
		// Whether the open file holds nothing; false when it cannot tell.
		static bool fsp_IsEmpty(CWriter &_Writer) noexcept;
		// Closes the file; one that never got a line (the disk was full all along) goes, not left behind empty.
		static void fsp_CloseFile(CWriter &_Writer) noexcept;
		// Writes what is left of the batch at the file's position.
		static void fsp_WriteBatch(CWriter &_Writer);
		// After a write that failed part way from _Start: the batch goes on after the last whole line the file got.
		static void fsp_KeepWholeLines(CWriter &_Writer, mint _Start) noexcept;

		t_CClock &m_Clock;
		TCTimerContext<t_CClock> &m_Timers;
		NThread::CEventAutoResetAggregate m_WakeEvent;
		CWriter m_Writer; // the writer thread's; f_Close's once it has ended
		NThread::TMutual<> m_Lock{};
		NStr::CStr m_FileName;
		NStr::CStr m_Directory;
		NStr::CStr m_Suffix;
		NStr::CStr m_Failure; // the last failed flush's text
		int64_t m_SizeLimit = 0; // 0 until f_Open
		int64_t m_BytesInFile = 0; // written since the writer thread last switched files
		int64_t m_PendingBytes = 0; // in m_Buffer, not yet taken by the writer thread
		int64_t m_DroppedBytes = 0; // refused since the writer thread last took the buffer
		int64_t m_DroppedLines = 0; // line ends in the refused bytes
		NTime::CTime m_DroppedFirst; // when the first and the last of them came
		NTime::CTime m_DroppedLast;
		FWriteState m_fWriteState = nullptr; // set before the writer thread starts
		void *m_pWriteStateContext = nullptr;
		std::atomic<bool> m_bWriteFailing = false; // changed by the writer thread under the lock
		NTime::CTime m_RotationPeriod{INT64_MAX, 0};
		NTime::CTime m_NextRotation;
		NStream::CBinaryStreamMemory m_Buffer;
		CStopThreadAtExit m_StopAtExit{*this, mc_ExitPriority};
	};

	// The application log file over the library's clock and the process's timer context.
	class CLogFileThread final : public TCLogFileThread<NTime::CClock>
	{
	public:
		CLogFileThread();
		// The base's destructor changes the object's type, which a writer thread just started may still be
		// reading to enter its body: it ends here first.
		~CLogFileThread() override;
	};

	extern template class TCLogFileThread<NTime::CClock>;

	// Template bodies

	template <typename t_CClock>
	TCLogFileThread<t_CClock>::~TCLogFileThread()
	{
		(void)f_Close();
	}

	template <typename t_CClock>
	typename TCLogFileThread<t_CClock>::CUnsaved TCLogFileThread<t_CClock>::f_Close()
	{
		m_StopAtExit.f_Unregister();
		fp_StopForDestruction();
		CUnsaved Unsaved;
		if (!m_SizeLimit)
			return Unsaved;
		// The thread's last flush failed, or text came after it had ended (it was stopped at exit).
		if (m_PendingBytes || m_Writer.m_BatchLength || m_DroppedBytes)
		{
			while (fp_Flush(m_Writer))
			{
			}
		}
		fsp_CloseFile(m_Writer);

		auto fLineEnds = [](unsigned char const *_pData, int64_t _Length) { return int64_t(std::count(_pData, _pData + _Length, '\n')); };
		NThread::TCLock<NThread::TMutual<>> Lock(m_Lock);
		if (int64_t const Left = m_Writer.m_BatchLength - m_Writer.m_BatchDone; m_Writer.m_BatchLength && Left > 0)
		{
			unsigned char const *pLeft = m_Writer.m_Batch.f_GetArray() + m_Writer.m_BatchDone;
			if (m_Writer.m_NoteStart >= m_Writer.m_BatchDone)
			{
				int64_t const Text = m_Writer.m_NoteStart - m_Writer.m_BatchDone;
				Unsaved.m_Lines += fLineEnds(pLeft, Text) + m_Writer.m_NoteLines;
				Unsaved.m_Bytes += Text + m_Writer.m_NoteBytes;
			}
			else
			{
				Unsaved.m_Lines += fLineEnds(pLeft, Left);
				Unsaved.m_Bytes += Left;
			}
		}
		m_Writer.m_BatchLength = 0;
		m_Writer.m_BatchDone = 0;
		m_Writer.m_NoteStart = -1;
		Unsaved.m_Lines += fLineEnds(m_Buffer.f_GetData(), m_PendingBytes) + m_DroppedLines;
		Unsaved.m_Bytes += m_PendingBytes + m_DroppedBytes;
		m_PendingBytes = 0;
		m_Buffer.f_SetPosition(0);
		m_DroppedBytes = 0;
		m_DroppedLines = 0;
		Unsaved.m_Directory = m_Directory;
		if (Unsaved.m_Bytes)
			Unsaved.m_Failure = m_Failure;
		return Unsaved;
	}

	template <typename t_CClock>
	NTime::CTime TCLogFileThread<t_CClock>::fp_Now()
	{
		NTime::CTime Now;
		m_Clock.f_GetTime(Now);
		return Now;
	}

	template <typename t_CClock>
	NTime::CTime TCLogFileThread<t_CClock>::fp_NextRotation(NTime::CTime const &_Now) const noexcept
	{
		// A period too long to add means never.
		if (m_RotationPeriod.m_Seconds >= INT64_MAX - 1 - _Now.m_Seconds)
			return NTime::CTime(INT64_MAX, 0);
		return _Now + m_RotationPeriod;
	}

	template <typename t_CClock>
	void TCLogFileThread<t_CClock>::fp_SetFileName(NTime::CTime const &_LocalTime)
	{
		NThread::TCLock<NThread::TMutual<>> Lock(m_Lock);
		NStr::CStr const Stamp = NTime::fg_FormatFileNameStamp(_LocalTime);
		m_FileName = NStr::TCFormat<NStr::CStrTraits_CStr>("{}/{}{}.log").f_AddArg(m_Directory).f_AddArg(Stamp).f_AddArg(m_Suffix).f_GetStr();
	}

	template <typename t_CClock>
	void TCLogFileThread<t_CClock>::f_Open(NStr::CStr const &_Directory, NTime::CTime const &_RotationPeriod, NStr::CStr const &_Suffix)
	{
		{
			NThread::TCLock<NThread::TMutual<>> Lock(m_Lock);
			m_Suffix = _Suffix;
			m_Directory = _Directory;
			m_SizeLimit = mc_SizeLimit;
			m_RotationPeriod = _RotationPeriod;
			NTime::CTime const Now = fp_Now();
			m_NextRotation = fp_NextRotation(Now);
			fp_SetFileName(fp_Local(Now));
		}
		f_Start(mc_PriorityNormal);
		m_StopAtExit.f_Register();
	}

	template <typename t_CClock>
	void TCLogFileThread<t_CClock>::f_Write(void const *_pData, int64_t _Length)
	{
		NThread::TCLock<NThread::TMutual<>> Lock(m_Lock);
		NTime::CTime const Now = fp_Now();
		bool const bOpen = m_SizeLimit != 0; // before f_Open the text only waits in the buffer
		if (bOpen && m_NextRotation < Now)
		{
			fp_SetFileName(fp_Local(Now));
			m_NextRotation = fp_NextRotation(Now);
		}
		bool const bFailing = m_bWriteFailing.load(std::memory_order_relaxed);
		// Once text goes, everything after it goes until the note is made: no line stands on the wrong side
		// of the note.
		if (bFailing && _Length > 0 && (m_DroppedBytes || _Length > mc_BufferLimit - m_PendingBytes))
		{
			if (!m_DroppedBytes)
				m_DroppedFirst = Now;
			m_DroppedLast = Now;
			m_DroppedBytes += _Length;
			auto const *pData = static_cast<unsigned char const *>(_pData);
			m_DroppedLines += std::count(pData, pData + _Length, '\n');
			return;
		}
		m_Buffer.f_FeedBytes(_pData, _Length);
		m_BytesInFile += _Length;
		m_PendingBytes += _Length;
		// Once per batch, on crossing; a failing file keeps its retry pace.
		if (bOpen && !bFailing && m_PendingBytes >= mc_WakeBytes && m_PendingBytes - _Length < mc_WakeBytes)
			m_WakeEvent.f_Signal();
		// The count goes back to 0 only when the writer thread switches files: until then every write names
		// a newer file, and the batch goes to the last of them.
		if (bOpen && m_BytesInFile >= m_SizeLimit)
			fp_SetFileName(fp_Local(Now));
	}

	template <typename t_CClock>
	void TCLogFileThread<t_CClock>::fp_TakeBatch(CWriter &_Writer)
	{
		NStr::CStr Note;
		if (m_DroppedBytes)
		{
			NStr::CStr const First = NTime::fg_FormatLineStamp(m_DroppedFirst, true);
			NStr::CStr const Last = NTime::fg_FormatLineStamp(m_DroppedLast, true);
			Note = NStr::TCFormat<NStr::CStrTraits_CStr>("{}: {} lines ({} bytes) of log text dropped from here to {}: the log file could not be written ({})\r\n")
					   .f_AddArg(First)
					   .f_AddArg(m_DroppedLines)
					   .f_AddArg(m_DroppedBytes)
					   .f_AddArg(Last)
					   .f_AddArg(m_Failure)
					   .f_GetStr();
		}
		int64_t const Length = m_PendingBytes + Note.f_GetLength();
		if (int64_t(_Writer.m_Batch.f_GetLen()) < Length)
			_Writer.m_Batch.f_SetLen(size_t(Length + 4096));
		if (m_PendingBytes)
			std::memcpy(_Writer.m_Batch.f_GetArray(), m_Buffer.f_GetData(), size_t(m_PendingBytes));
		_Writer.m_NoteStart = -1;
		if (!Note.f_IsEmpty())
		{
			std::memcpy(_Writer.m_Batch.f_GetArray() + m_PendingBytes, Note.f_GetStr(), size_t(Note.f_GetLength()));
			_Writer.m_NoteStart = m_PendingBytes;
			_Writer.m_NoteLines = m_DroppedLines;
			_Writer.m_NoteBytes = m_DroppedBytes;
		}
		m_DroppedBytes = 0;
		m_DroppedLines = 0;
		_Writer.m_BatchLength = Length;
		_Writer.m_BatchDone = 0;
		m_PendingBytes = 0;
		m_Buffer.f_SetPosition(0); // the storage is kept for the next writes
	}

	template <typename t_CClock>
	void TCLogFileThread<t_CClock>::fsp_WriteBatch(CWriter &_Writer)
	{
		mint const Start = _Writer.m_File.f_GetPosition();
		try
		{
			_Writer.m_File.f_Write(_Writer.m_Batch.f_GetArray() + _Writer.m_BatchDone, _Writer.m_BatchLength - _Writer.m_BatchDone);
		}
		catch (NException::CException const &)
		{
			fsp_KeepWholeLines(_Writer, Start);
			throw;
		}
	}

	template <typename t_CClock>
	void TCLogFileThread<t_CClock>::fsp_KeepWholeLines(CWriter &_Writer, mint _Start) noexcept
	{
		// Retried whole, the part the file got would stand twice (the retry may go to a new file), the first
		// time cut in the middle of a line.
		try
		{
			unsigned char const *pLeft = _Writer.m_Batch.f_GetArray() + _Writer.m_BatchDone;
			mint const Got = std::clamp<mint>(_Writer.m_File.f_GetLength() - _Start, 0, _Writer.m_BatchLength - _Writer.m_BatchDone);
			mint Whole = Got;
			while (Whole > 0 && pLeft[Whole - 1] != '\n')
				--Whole;
			// Should the cut fail, the rest goes on from the byte the file ends at: a line split, none doubled.
			_Writer.m_BatchDone += Got;
			_Writer.m_File.f_SetPosition(_Start + Got);
			if (Whole < Got)
			{
				_Writer.m_File.f_SetLength(_Start + Whole);
				_Writer.m_File.f_SetPosition(_Start + Whole);
				_Writer.m_BatchDone -= Got - Whole;
			}
		}
		catch (NException::CException const &)
		{
			// Without its size, the file takes the rest at the old position again, over what it got.
		}
	}

	template <typename t_CClock>
	bool TCLogFileThread<t_CClock>::fsp_IsEmpty(CWriter &_Writer) noexcept
	{
		if (!_Writer.m_File.f_IsOpen())
			return false;
		try
		{
			return _Writer.m_File.f_GetLength() == 0;
		}
		catch (NException::CException const &)
		{
			return false;
		}
	}

	template <typename t_CClock>
	void TCLogFileThread<t_CClock>::fsp_CloseFile(CWriter &_Writer) noexcept
	{
		bool const bEmpty = fsp_IsEmpty(_Writer);
		_Writer.m_File.f_Close(false);
		if (!bEmpty)
			return;
		try
		{
			NSys::NFile::fg_Delete(NStr::CStrNonTracked(_Writer.m_LastName));
		}
		catch (NException::CException const &)
		{
			// Left empty: nothing is lost.
		}
	}

	template <typename t_CClock>
	bool TCLogFileThread<t_CClock>::fp_Flush(CWriter &_Writer)
	{
		// A file that got no line yet (the disk was full when it was made) is not left empty behind a new name.
		bool const bFileEmpty = fsp_IsEmpty(_Writer);
		NStr::CStr Name;
		bool bRetry;
		{
			NThread::TCLock<NThread::TMutual<>> Lock(m_Lock);
			// A switch: the batch begins the file it goes to, which the size limit counts from after it.
			if (!(m_FileName == _Writer.m_LastName))
			{
				if (bFileEmpty)
					m_FileName = _Writer.m_LastName;
				m_BytesInFile = 0;
			}
			Name = m_FileName;
			bRetry = _Writer.m_BatchLength != 0;
			if (!bRetry)
				fp_TakeBatch(_Writer);
		}
		bool bWritten = false;
		NStr::CStr Failure;
		try
		{
			if (!(Name == _Writer.m_LastName))
			{
				_Writer.m_LastName = Name;
				_Writer.m_File.f_Close(true);
			}
			if (!_Writer.m_File.f_IsOpen())
			{
				NFile::fg_CreateDirectory(m_Directory);
				_Writer.m_File.f_OpenStr(Name, mc_OpenFlags);
				_Writer.m_File.f_SetPositionFromEnd(0);
			}
			if (_Writer.m_BatchLength)
			{
				fsp_WriteBatch(_Writer);
				// Written: a sync that fails does not make it go again.
				_Writer.m_BatchLength = 0;
				_Writer.m_BatchDone = 0;
				_Writer.m_NoteStart = -1;
				_Writer.m_File.f_Flush();
			}
			bWritten = true;
		}
		catch (NException::CException const &_Exception)
		{
			// The batch stays pending and goes at the next flush; the buffer keeps collecting meanwhile.
			Failure = _Exception.f_GetMessage();
			if (Failure.f_IsEmpty())
				Failure = NStr::CStr("the file could not be written"); // empty tells the owner it works again
		}
		bool bWasFailing;
		{
			NThread::TCLock<NThread::TMutual<>> Lock(m_Lock);
			bWasFailing = m_bWriteFailing.exchange(!bWritten, std::memory_order_relaxed);
			if (!bWritten)
				m_Failure = Failure;
			// Writes of the failing time crossed the wake size unheard.
			if (bWasFailing && bWritten && m_PendingBytes >= mc_WakeBytes)
				m_WakeEvent.f_Signal();
		}
		if (m_fWriteState && (!bWritten || bWasFailing))
			m_fWriteState(m_pWriteStateContext, m_Directory, Failure, bWasFailing == bWritten);
		return bWritten && bRetry;
	}

	template <typename t_CClock>
	uintptr_t TCLogFileThread<t_CClock>::fp_Run()
	{
		typename TCTimerContext<t_CClock>::CTimer *pTimer = m_Timers.f_AddTimer(m_WakeEvent, mc_FlushPeriod);
		auto fRemoveTimer = [&] { m_Timers.f_RemoveTimer(pTimer); };
		NFunctional::TCOnScopeExit Guard(&fRemoveTimer);
		NThread::fg_LinkEventToAggregate(f_GetStopEvent(), m_WakeEvent);
		// A stop request always gets one more flush; what it could not write stays for f_Close.
		for (;;)
		{
			EState const State = f_GetState();
			while (fp_Flush(m_Writer))
			{
			}
			if (State == EState_StopRequested)
				break;
			m_WakeEvent.f_GetSemaphore().f_Wait();
		}
		fsp_CloseFile(m_Writer);
		return 0;
	}
}
