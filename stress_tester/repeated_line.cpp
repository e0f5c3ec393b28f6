/*
 * Words the line that ends a held-back stretch; f_Failure calls it before zeroing the count it
 * prints.
 */
#include "stress_tester/repeated_line.h"

#include "vyr/format/format.h"

namespace NVyr::NStressTester
{
	NStr::CStr CRepeatedLine::fp_WithHeld() const
	{
		return NStr::TCFormat<NStr::CStrTraits_CStr>("{} ({} failure lines held back since the last)").f_AddArg(m_Text).f_AddArg(m_nHeld).f_GetStr();
	}
}
