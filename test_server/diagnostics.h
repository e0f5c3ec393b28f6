#pragma once
// The server's lines on standard error, written without ever holding up its loop: standard error may be a
// pipe that a supervisor drains late, or a terminal that is not read.
//
// What always holds
//   - A line is written only as far as standard error takes it now; a line it does not take is counted,
//     and "N lines not shown" goes out first once writing works again (at the latest on the next f_Tick).
//   - Lines of one kind (a budget's closures) are shown at most mc_LinesPerSecond in a second; the rest of
//     that second are counted and said in one line with their count and the last one's total, so a storm
//     of closures costs a few lines a second.

#include "test_server/no_wait_output.h"

#include "vyr/str/str.h"

#include <cstddef>
#include <cstdint>

namespace NVyr::NTestServer
{
	class CDiagnostics
	{
	public:
		static constexpr uint32_t mc_LinesPerSecond = 3;

		enum EKind
		{
			EKind_ReceiveBudget,
			EKind_SendBudget,
			EKind_Count
		};

		explicit CDiagnostics(int _Fd) noexcept;
		CDiagnostics(CDiagnostics const &) = delete;
		CDiagnostics &operator=(CDiagnostics const &) = delete;

		// The line (with its line end) of one closure for a budget; _nSoFar: closures for it so far.
		void f_Closure(EKind _Kind, NStr::CStr const &_Line, uint64_t _nSoFar, int64_t _NowNs);
		// One line (with its line end) of another kind, which its caller keeps to a few.
		void f_Line(NStr::CStr const &_Line);
		// Says what was held back in a second that has passed, and what standard error did not take.
		void f_Tick(int64_t _NowNs);

	private:
		struct CKind
		{
			int64_t m_WindowStartNs = 0;
			uint32_t m_nShown = 0; // in the window
			uint64_t m_nHeld = 0; // in the window, beyond mc_LinesPerSecond
			uint64_t m_nSoFar = 0;
		};

		// True when the descriptor took all of it now.
		bool fp_WriteNow(char const *_pText, size_t _Size);
		// Ends a line cut short and says how many were not shown; false when standard error takes nothing.
		bool fp_SayNotShown();
		// Writes it whole now, or counts it as not shown.
		void fp_Write(NStr::CStr const &_Line);
		void fp_SayHeld(EKind _Kind);

		CNoWaitOutput m_Output;
		uint64_t m_nNotShown = 0;
		bool m_bCut = false; // a line went out in part: what follows starts on a line of its own
		CKind m_Kinds[EKind_Count];
	};
}
