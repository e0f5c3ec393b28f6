#include "stress_tester/sdk_error_text.h"

#include "qvz_sdk_result.h"

#include <iterator>

namespace NVyr::NStressTester
{
	namespace
	{
		constexpr char const *mc_UnknownError = "Unknown error";

		struct CResultTexts
		{
			int32_t m_Code;
			char const *m_pShort;
			char const *m_pLong;
		};

		constexpr CResultTexts mc_ResultTexts[] = {
#define QVZSDK_RESULT(_Code, _Name, _Short, _Long) {_Code, _Short, _Long},
#include "qvz_sdk_results.inc"
#undef QVZSDK_RESULT
		};

		// The list is indexed by code: every code from 0 to the last, in order, once.
		constexpr bool fg_IsIndexedByCode()
		{
			for (size_t i = 0; i < std::size(mc_ResultTexts); ++i)
			{
				if (mc_ResultTexts[i].m_Code != int32_t(i))
					return false;
			}
			return std::size(mc_ResultTexts) == size_t(EQVZSdkResult_Last) + 1;
		}
		static_assert(fg_IsIndexedByCode());

		constexpr CResultTexts const *fg_Find(int32_t _Code) noexcept
		{
			// Unsigned, so that negative codes fall outside the table too.
			if (uint32_t(_Code) >= std::size(mc_ResultTexts))
				return nullptr;
			return &mc_ResultTexts[_Code];
		}
	}

	char const *fg_SdkErrorText(int32_t _Code) noexcept
	{
		CResultTexts const *pTexts = fg_Find(_Code);
		return pTexts ? pTexts->m_pLong : mc_UnknownError;
	}

	NStr::CStr fg_SdkErrorTextStr(int32_t _Code)
	{
		return NStr::CStr(fg_SdkErrorText(_Code));
	}

	NStr::CStr fg_LoginFailureText(int32_t _Code)
	{
		NStr::CStr Text(fg_SdkErrorText(_Code));
		// The SDK's text speaks of a pool the tester has none of: the server turned the login away.
		if (_Code == EQVZSdkResult_NoSessionAvailable)
			Text += " (the server was too busy to take the login in time; the client tries again after its reconnect delay)";
		return Text;
	}

	NStr::CStr fg_SessionErrorShortText(int32_t _Code)
	{
		CResultTexts const *pTexts = fg_Find(_Code);
		return NStr::CStr(pTexts && pTexts->m_pShort ? pTexts->m_pShort : mc_UnknownError);
	}
}
