#include "stress_tester/settings.h"

#include "vyr/format/format.h"
#include "vyr/str/parse_int.h"
#include "vyr/str/str_compare.h"
#include "vyr/str/str_ops.h"
#include "vyr/str/utf8.h"

#include <cstring>

#include <sys/resource.h>

namespace NVyr::NStressTester
{
	namespace
	{
		// Log files, the settings file, the SDK's own descriptors and the main session.
		constexpr uint64_t gc_ReservedFiles = 64;
	}

	NStr::CStr fg_SettingsNameFromArguments(NContainer::TCVector<NStr::CMStr> const &_Arguments, NStr::CStr const &_Default)
	{
		for (size_t iArgument = _Arguments.f_GetLen(); iArgument-- > 1;)
		{
			NStr::CStr Argument;
			Argument = _Arguments[iArgument];
			if (Argument.f_GetStr()[0] != '-')
				return Argument;
		}
		return _Default;
	}

	uint64_t fg_MaxClients() noexcept
	{
		rlimit Limit;
		if (getrlimit(RLIMIT_NOFILE, &Limit) != 0)
			return 0;
		uint64_t Files = Limit.rlim_cur == RLIM_INFINITY ? UINT32_MAX : uint64_t(Limit.rlim_cur);
		return Files > gc_ReservedFiles ? Files - gc_ReservedFiles : 0;
	}

	NStr::CStr fg_CheckSettingRanges(NRegistry::CRegistry const &_Settings, uint64_t _MaxClients)
	{
		bool const bTestSettings = _Settings.f_GetKey("TestSettings") != nullptr;
		int64_t Values[std::size(gc_SettingRanges)] = {};
		for (size_t iRange = 0; iRange < std::size(gc_SettingRanges); ++iRange)
		{
			CSettingRange const &Range = gc_SettingRanges[iRange];
			char const *pKey = std::strchr(Range.m_pPath, '/');
			if (pKey && !bTestSettings)
				continue;
			NStr::CStr const Text = _Settings.f_GetValue(Range.m_pPath, NStr::CStr(Range.m_pDefault));
			char const *pCursor = Text.f_GetStr();
			Values[iRange] = NStr::fg_ParseIntWide(pCursor, 0, nullptr, true);
			if (Values[iRange] >= Range.m_Min && Values[iRange] <= Range.m_Max)
				continue;
			NStr::CStr const Written = NStr::fg_Trim(Text);
			return NStr::TCFormat<NStr::CStrTraits_CStr>("{} ({}) is out of range: accepted from {} to {}; the run stops")
				.f_AddArg(pKey ? pKey + 1 : Range.m_pPath)
				.f_AddArg(Written)
				.f_AddArg(Range.m_Min)
				.f_AddArg(Range.m_Max)
				.f_GetStr();
		}
		if (!bTestSettings)
			return {};
		// ClientsFrom above ClientsTo is corrected to one client by the set-up.
		static_assert(gc_SettingRanges[1].m_Max == UINT32_MAX && gc_SettingRanges[2].m_Max == UINT32_MAX);
		int64_t const From = Values[1];
		int64_t const To = Values[2];
		uint64_t const nClients = To >= From ? uint64_t(To - From) + 1 : 1;
		if (nClients <= _MaxClients)
			return {};
		return NStr::TCFormat<NStr::CStrTraits_CStr>("ClientsFrom ({}) to ClientsTo ({}) gives {} clients, more than the {} this process can hold; "
													 "the run stops")
			.f_AddArg(From)
			.f_AddArg(To)
			.f_AddArg(nClients)
			.f_AddArg(_MaxClients)
			.f_GetStr();
	}

	NContainer::TCVector<uint32_t> fg_LinesNotUtf8(char const *_pText, size_t _Length)
	{
		NContainer::TCVector<uint32_t> Lines;
		uint32_t LineNumber = 1;
		for (size_t Start = 0; Start < _Length; ++LineNumber)
		{
			char const *pEnd = static_cast<char const *>(std::memchr(_pText + Start, '\n', _Length - Start));
			size_t const End = pEnd ? size_t(pEnd - _pText) : _Length;
			if (!NStr::fg_IsWellFormedUtf8(_pText + Start, End - Start))
				Lines.f_InsertLast(LineNumber);
			Start = End + 1;
		}
		return Lines;
	}

	bool fg_IsNamePatternSound(NStr::CWStr const &_Pattern)
	{
		uint32_t const Number = 0;
		NStr::CWStr Name = NStr::TCFormat<NStr::CStrTraits_CWStr>(_Pattern).f_AddArg(Number).f_GetStr();
		char16_t const *pName = Name.f_GetStr();
		if (NStr::fg_StrFind(pName, u"###format var ") >= 0 || NStr::fg_StrFind(pName, u"| format specifier unknown (") >= 0)
			return false;
		mint Open = NStr::fg_StrFind(pName, u"| ");
		return Open < 0 || NStr::fg_StrFind(pName + Open + 2, u" |") < 0;
	}

	NStr::CStr CRepeatedLine::fp_WithHeld() const
	{
		return NStr::TCFormat<NStr::CStrTraits_CStr>("{} ({} failure lines held back since the last)").f_AddArg(m_Text).f_AddArg(m_nHeld).f_GetStr();
	}
}
