#pragma once
// Error texts of the library's exceptions, for tests that hold them to what a user reads.

#include "vyr/exception/exception.h"

#include <functional>
#include <string>

namespace NVyrTest
{
	// The message of the library exception _fAction raised, or "no exception".
	inline std::string fg_MessageOf(std::function<void()> const &_fAction)
	{
		try
		{
			_fAction();
		}
		catch (NVyr::NException::CExceptionBase const &Exception)
		{
			return Exception.f_GetMessageText();
		}
		return "no exception";
	}
}
