#pragma once
// Whole files as bytes, read and written behind the library's back (the library's own reader decodes text
// and drops a byte-order mark). A file that cannot be read reads as "".

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

namespace NVyrTest
{
	inline std::string fg_ReadFile(std::filesystem::path const &_Path)
	{
		std::ifstream Stream(_Path, std::ios::binary);
		return std::string(std::istreambuf_iterator<char>(Stream), {});
	}

	inline void fg_WriteFile(std::filesystem::path const &_Path, std::string_view _Bytes)
	{
		std::ofstream(_Path, std::ios::binary) << _Bytes;
	}
}
