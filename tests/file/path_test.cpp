// Every path rule as rows of (operation, current directory, input, expected), run over each string type that
// carries paths, with a fake current directory.
#include "vyr/file/path.h"

#include <gtest/gtest.h>

#include <string>

using namespace NVyr;
using NStr::CMStr;

namespace
{
	enum EOperation
	{
		EOperation_Absolute, // fg_MakeAbsolutePath with make absolute
		EOperation_Normalise, // fg_MakeAbsolutePath without
		EOperation_Root,
		EOperation_Directory,
		EOperation_File,
		EOperation_FileNoExt,
	};

	struct CPathCase
	{
		EOperation m_Operation;
		// Only the two fg_MakeAbsolutePath operations use it; the rows of the other four leave it
		// empty.
		char const *m_pCurrentDirectory;
		char const *m_pPath;
		char const *m_pExpected;
	};

	// A rooted "/x" takes its root from the current directory, even without make absolute:
	// "C:/work" gives "C:/x". For "//srv/share/w" the root is the server alone, so the result is
	// "//srv/x" without the share. A ".." with nothing left to remove disappears: in "a/../../b"
	// the first one removes "a", the second finds nothing, and "b" remains. Rows do not depend on
	// each other, so their order is free.
	CPathCase const mc_Cases[] = {
		{EOperation_Absolute, "C:/work", "a/b", "C:/work/a/b"},
		{EOperation_Normalise, "C:/work", "a/b", "a/b"},
		{EOperation_Absolute, "C:/work", "/x", "C:/x"},
		{EOperation_Normalise, "C:/work", "/x", "C:/x"},
		{EOperation_Normalise, "C:/work", "/", "C:/"},
		{EOperation_Absolute, "//srv/share/w", "/x", "//srv/x"},
		{EOperation_Absolute, "/home/u", "/x/../y", "/y"},
		{EOperation_Absolute, "/home/u", "a/./b/../c", "/home/u/a/c"},
		{EOperation_Absolute, "/", "a", "/a"},
		{EOperation_Absolute, "/home/u", "../../../..", "/"},
		{EOperation_Normalise, "C:/work", "C:x", "C:x"},
		{EOperation_Normalise, "C:/work", "C:/", "C:"},
		{EOperation_Normalise, "C:/work", "C:/..", "C:"},
		{EOperation_Normalise, "C:/work", "C:/a/../b", "C:/b"},
		{EOperation_Normalise, "C:/work", "//srv/share/..", "//srv"},
		{EOperation_Normalise, "C:/work", "//srv/..", "//srv"},
		{EOperation_Normalise, "C:/work", "a//b/", "a/b"},
		{EOperation_Normalise, "C:/work", "a\\b\\.\\c", "a/b/c"},
		{EOperation_Normalise, "C:/work", "../x", "x"},
		{EOperation_Normalise, "C:/work", "a/../../b", "b"},
		{EOperation_Normalise, "C:/work", "a//..", "a/"},
		{EOperation_Normalise, "C:/work", "///x", "///x"},
		{EOperation_Normalise, "C:/work", "", ""},
		{EOperation_Absolute, "C:/work", "", ""},
		{EOperation_Root, "", "c:/x", "c:"},
		{EOperation_Root, "", "//srv/share/x", "//srv"},
		{EOperation_Root, "", "//srv", "//srv"},
		{EOperation_Root, "", "//", "//"},
		{EOperation_Root, "", "\\\\srv\\x", "//srv"},
		{EOperation_Root, "", "/x", ""},
		{EOperation_Root, "", "x", ""},
		{EOperation_Root, "", "C", ""},
		{EOperation_Root, "", "", ""},
		{EOperation_Directory, "", "/", ""},
		{EOperation_Directory, "", "/x", "/"},
		{EOperation_Directory, "", "C:/x", "C:"},
		{EOperation_Directory, "", "C:/", "C:"},
		{EOperation_Directory, "", "a/b/", "a/b"},
		{EOperation_Directory, "", "a\\b\\c", "a/b"},
		{EOperation_Directory, "", "//srv", "/"},
		{EOperation_Directory, "", "x", ""},
		{EOperation_Directory, "", "", ""},
		{EOperation_File, "", "a/b/", ""},
		{EOperation_File, "", "a\\b", "b"},
		{EOperation_File, "", "x", "x"},
		{EOperation_File, "", "", ""},
		{EOperation_FileNoExt, "", "dir/name.tar.gz", "name.tar"},
		{EOperation_FileNoExt, "", ".cfg", ""},
		{EOperation_FileNoExt, "", "dir/.cfg", ""},
		{EOperation_FileNoExt, "", "a.b/c", "c"},
		{EOperation_FileNoExt, "", "a.b\\c", "c"},
		{EOperation_FileNoExt, "", "name.", "name"},
		{EOperation_FileNoExt, "", "name", "name"},
		{EOperation_FileNoExt, "", "Tool_x64.exe", "Tool_x64"},
		{EOperation_FileNoExt, "", "", ""},
	};

	// Texts of every string type as std::string; the tests use ASCII only.
	template <typename t_CStr>
	std::string fg_Text(t_CStr const &_Str)
	{
		std::string Text;
		// Copies unit by unit so that narrow, 16-bit and multi-width strings all compare with the
		// same narrow expected text. The cast to char would drop the upper bits of a wider unit,
		// hence the limit to ASCII.
		for (mint i = 0; i < _Str.f_GetLength(); ++i)
		{
			// CMStr chooses its unit width at run time, so its units are read through f_GetUnit
			// instead of a typed pointer.
			if constexpr (std::is_same_v<t_CStr, CMStr>)
				Text += char(_Str.f_GetUnit(i));
			else
				Text += char(_Str.f_GetStr()[i]);
		}
		return Text;
	}

	template <typename t_CStr>
	t_CStr fg_Make(char const *_pText)
	{
		// CMStr gets its text by assignment from a CStr; the other types are constructed from the
		// narrow text directly.
		if constexpr (std::is_same_v<t_CStr, CMStr>)
		{
			CMStr Result;
			Result = NStr::CStr(_pText);
			return Result;
		}
		else
			return t_CStr(_pText);
	}

	template <typename t_CStr>
	std::string fg_Run(CPathCase const &_Case)
	{
		namespace NFile = NSys::NFile;
		t_CStr Path = fg_Make<t_CStr>(_Case.m_pPath);
		// Captured by reference below, so it counts how often the path function asks for the
		// current directory. It starts from 0 for each row.
		int nCurrentDirectoryCalls = 0;
		auto fCurrentDirectory = [&] {
			++nCurrentDirectoryCalls;
			return fg_Make<t_CStr>(_Case.m_pCurrentDirectory);
		};
		switch (_Case.m_Operation)
		{
		case EOperation_Absolute:
			return fg_Text(NFile::fg_MakeAbsolutePathWith(Path, true, fCurrentDirectory));
		case EOperation_Normalise:
		{
			std::string Result = fg_Text(NFile::fg_MakeAbsolutePathWith(Path, false, fCurrentDirectory));
			// Exactly one leading slash makes a path rooted: "/" and "/x" are, "//srv" and "///x"
			// are not. For an empty path the first comparison fails, so the unit after the
			// terminator is never read.
			bool bRooted = _Case.m_pPath[0] == '/' && _Case.m_pPath[1] != '/';
			EXPECT_EQ(nCurrentDirectoryCalls, bRooted ? 1 : 0) << "the current directory is read only for a rooted path";
			return Result;
		}
		case EOperation_Root:
			return fg_Text(NFile::fg_GetPathRoot(Path));
		case EOperation_Directory:
			return fg_Text(NFile::fg_GetPathDirectory(Path));
		case EOperation_File:
			return fg_Text(NFile::fg_GetPathFile(Path));
		case EOperation_FileNoExt:
			return fg_Text(NFile::fg_GetPathFileNoExt(Path));
		}
		// Reached only by a value outside the enum; no row expects "?", so such a row would fail.
		return "?";
	}

	template <typename t_CStr>
	class CPathTest : public ::testing::Test
	{
	};
	using CPathTypes = ::testing::Types<NStr::CStrNonTracked, NStr::CWStrNonTracked, NStr::CStr, NStr::CWStr, CMStr>;
	// GoogleTest instantiates each TYPED_TEST of the suite once per listed type, so a new string
	// type only has to be added to the list and handled by fg_Text and fg_Make.
	TYPED_TEST_SUITE(CPathTest, CPathTypes);
}

TYPED_TEST(CPathTest, TableOfRules)
{
	for (CPathCase const &Case : mc_Cases)
		EXPECT_EQ(fg_Run<TypeParam>(Case), Case.m_pExpected) << "operation " << Case.m_Operation << " of \"" << Case.m_pPath << "\"";
}

TEST(PathMultiWidth, ResultTakesTheWidestWidth)
{
	CMStr Wide;
	Wide.f_AssignUtf8("C:/w\xC4\x80rk"); // U+0100 makes it 16-bit
	ASSERT_EQ(Wide.f_GetWidth(), CMStr::EWidth_16);
	CMStr Path;
	Path = NStr::CStr("a");
	CMStr Result = NSys::NFile::fg_MakeAbsolutePathWith(Path, true, [&] { return Wide; });
	EXPECT_EQ(Result.f_GetWidth(), CMStr::EWidth_16);
	// The current directory has 7 units; the separator and "a" bring it to 9. The wide unit keeps
	// index 4, after "C:/w".
	EXPECT_EQ(Result.f_GetLength(), 9);
	EXPECT_EQ(Result.f_GetUnit(4), 0x100u);
	EXPECT_EQ(NSys::NFile::fg_GetPathDirectory(Path).f_GetWidth(), CMStr::EWidth_8) << "constant results are 8-bit";
}

TEST(PathCaller, StringIsNeverChanged)
{
	// The backslashes make a change visible: normalising this path gives "a/b/c", which must
	// appear in the result only and not in the caller's string.
	NStr::CStr Path("a\\b\\c");
	(void)NSys::NFile::fg_GetPathFile(Path);
	(void)NSys::NFile::fg_MakeAbsolutePath(Path, false);
	EXPECT_EQ(std::string(Path.f_GetStr()), "a\\b\\c");
}
