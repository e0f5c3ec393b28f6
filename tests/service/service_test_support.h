#pragma once
// Small helpers of the service host's tests: argument lists, folders made and paths checked.

#include "vyr/container/vector.h"
#include "vyr/str/mstr.h"
#include "vyr/str/str.h"

#include <initializer_list>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace NServiceTest
{
	// The program path "prog" followed by the arguments.
	inline NVyr::NContainer::TCVector<NVyr::NStr::CMStr> fg_Args(std::vector<char const *> const &_Arguments)
	{
		NVyr::NContainer::TCVector<NVyr::NStr::CMStr> Result;
		NVyr::NStr::CMStr Program;
		Program = NVyr::NStr::CStr("prog");
		Result.f_InsertLast(Program);
		for (char const *pArgument : _Arguments)
		{
			NVyr::NStr::CMStr Argument;
			Argument = NVyr::NStr::CStr(pArgument, NVyr::NStr::EStrEncoding_Utf);
			Result.f_InsertLast(Argument);
		}
		return Result;
	}
	inline NVyr::NContainer::TCVector<NVyr::NStr::CMStr> fg_Args(std::initializer_list<char const *> _Arguments)
	{
		return fg_Args(std::vector<char const *>(_Arguments));
	}

	inline bool fg_Exists(std::string const &_Path)
	{
		struct stat Stat;
		return ::stat(_Path.c_str(), &Stat) == 0;
	}
	inline void fg_MakeDirectory(std::string const &_Path) { ::mkdir(_Path.c_str(), 0755); }
}
