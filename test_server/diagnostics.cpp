/*
 * Writes lines to a descriptor as far as it takes them at once, and counts the rest. f_Closure and
 * f_Line end in fp_Write, which first has fp_SayNotShown end a cut line and report the owed count,
 * so that no new line overtakes them. f_Tick does the same when no line comes, and like f_Closure
 * it reports held closures once their second has passed.
 */
#include "test_server/diagnostics.h"

#include "vyr/format/format.h"

namespace NVyr::NTestServer
{
	namespace
	{
		constexpr int64_t mc_SecondNs = 1'000'000'000;
		// Indexed by EKind, so the order must follow the enum.
		char const *const mc_KindNames[] = {"receive", "send"};
	}

	CDiagnostics::CDiagnostics(int _Fd) noexcept
	{
		m_Output.f_Open(_Fd);
	}

	bool CDiagnostics::fp_WriteNow(char const *_pText, size_t _Size)
	{
		ssize_t const Done = m_Output.f_Write(_pText, _Size);
		if (Done > 0 && size_t(Done) < _Size)
			m_bCut = true;
		return Done > 0 && size_t(Done) == _Size;
	}

	bool CDiagnostics::fp_SayNotShown()
	{
		// Each debt is cleared only after its own write went out whole; a failed write leaves it
		// for the next call.
		if (m_bCut)
		{
			if (!fp_WriteNow("\n", 1))
				return false;
			m_bCut = false;
		}
		if (!m_nNotShown)
			return true;
		NStr::TCFormat<NStr::CStrTraits_CStr> Format("qvz_test_server: {} lines not shown: standard error did not take them in time\n");
		NStr::CStr Line = Format.f_AddArg(m_nNotShown).f_GetStr();
		if (!fp_WriteNow(Line.f_GetStr(), size_t(Line.f_GetLength())))
			return false;
		m_nNotShown = 0;
		return true;
	}

	void CDiagnostics::fp_Write(NStr::CStr const &_Line)
	{
		if (!m_Output.f_IsOpen())
			return;
		if (!fp_SayNotShown() || !fp_WriteNow(_Line.f_GetStr(), size_t(_Line.f_GetLength())))
			++m_nNotShown;
	}

	void CDiagnostics::fp_SayHeld(EKind _Kind)
	{
		CKind &Kind = m_Kinds[_Kind];
		if (!Kind.m_nHeld)
			return;
		NStr::TCFormat<NStr::CStrTraits_CStr> Format(
			"qvz_test_server: {} more connections closed for the {} budget within a second, not shown one by one; {} closed so far for the "
			"budget\n");
		NStr::CStr Line = Format.f_AddArg(Kind.m_nHeld).f_AddArg(mc_KindNames[_Kind]).f_AddArg(Kind.m_nSoFar).f_GetStr();
		Kind.m_nHeld = 0;
		fp_Write(Line);
	}

	void CDiagnostics::f_Closure(EKind _Kind, NStr::CStr const &_Line, uint64_t _nSoFar, int64_t _NowNs)
	{
		CKind &Kind = m_Kinds[_Kind];
		Kind.m_nSoFar = _nSoFar;
		if (_NowNs - Kind.m_WindowStartNs >= mc_SecondNs)
		{
			fp_SayHeld(_Kind);
			Kind.m_WindowStartNs = _NowNs;
			Kind.m_nShown = 0;
		}
		// Of five closures in one window three are shown and two held; the first closure or tick a
		// second after the window's start says "2 more".
		if (Kind.m_nShown >= mc_LinesPerSecond)
		{
			++Kind.m_nHeld;
			return;
		}
		++Kind.m_nShown;
		fp_Write(_Line);
	}

	void CDiagnostics::f_Line(NStr::CStr const &_Line)
	{
		fp_Write(_Line);
	}

	void CDiagnostics::f_Tick(int64_t _NowNs)
	{
		for (int i = 0; i < EKind_Count; ++i)
		{
			if (_NowNs - m_Kinds[i].m_WindowStartNs >= mc_SecondNs)
				fp_SayHeld(EKind(i));
		}
		// Standard error took nothing for a while: the count goes out as soon as it takes lines again.
		if (m_Output.f_IsOpen())
			fp_SayNotShown();
	}
}
