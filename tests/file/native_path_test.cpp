// The Windows form of library paths and back, with a fake current directory and a fake short-name query.
#include "vyr/file/native_path.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

using namespace NVyr;
using NStr::CMStr;
using NStr::CWStr;
namespace NSysFile = NSys::NFile;

namespace
{
	// Narrows each unit with a plain cast, so a comparison is exact only for ASCII text; the
	// tables here keep to that.
	std::string fg_Text(CWStr const &_Str)
	{
		std::string Text;
		for (mint i = 0; i < _Str.f_GetLength(); ++i)
			Text += char(_Str.f_GetStr()[i]);
		return Text;
	}

	struct CToNativeCase
	{
		char const *m_pCurrentDirectory;
		char const *m_pPath;
		bool m_bMakeAbsolute;
		// An exclusive bound on the plain form's length: with 248, a path of 247 units stays
		// plain. Both 0 and -1 give the long form even for short paths.
		mint m_Limit;
		bool m_bShortNames;
		char const *m_pExpected;
	};

	// The rows also fix how prefixes are read. With forward slashes, //./COM1 stays a device path
	// even at limit -1, while the backslash spelling is taken as a network path whose "." segment
	// is dropped. A rooted path such as /x takes only the drive of the current directory, giving
	// D:\x, and an empty path stays empty.
	CToNativeCase const mc_ToNativeCases[] = {
		{"D:/work", "C:/dir/../file.txt", true, -1, true, "\\\\?\\C:\\file.txt"},
		{"D:/work", "//server/share/a/./b", true, -1, true, "\\\\?\\UNC\\server\\share\\a\\b"},
		{"D:/work", "logs/x.log", true, -1, true, "\\\\?\\D:\\work\\logs\\x.log"},
		{"D:/work", "/x", false, 260, true, "D:\\x"},
		{"D:/work", "C:/a/b", true, 248, false, "C:\\a\\b"},
		{"D:/work", "C:/a/b", true, 0, false, "\\\\?\\C:\\a\\b"},
		{"D:/work", "//./COM1", true, -1, true, "\\\\.\\COM1"},
		{"D:/work", "\\\\.\\COM1", true, -1, true, "\\\\?\\UNC\\COM1"},
		{"D:/work", "//?/C:/a/../b", true, -1, true, "\\\\?\\C:\\b"},
		{"D:/work", "//?/UNC/srv/s/x", true, -1, true, "\\\\?\\UNC\\srv\\s\\x"},
		{"D:/work", "", true, -1, true, ""},
	};

	CWStr fg_Wide(char const *_pText) { return CWStr(_pText); }
}

TEST(NativePath, ToNativeTable)
{
	for (CToNativeCase const &Case : mc_ToNativeCases)
	{
		CMStr Path;
		Path = NStr::CStr(Case.m_pPath);
		// The current directory comes in as a callable, so the results do not depend on where the
		// test runs.
		CWStr Native = NSysFile::fg_ToNativePathWith(
			Path, Case.m_bMakeAbsolute, Case.m_Limit, Case.m_bShortNames,
			[&] { return fg_Wide(Case.m_pCurrentDirectory); }, NSysFile::NPrivate::CNoShortPath<CWStr>());
		EXPECT_EQ(fg_Text(Native), Case.m_pExpected) << Case.m_pPath << " limit " << Case.m_Limit;
	}
}

TEST(NativePath, LimitDecidesThePlainVariant)
{
	auto fConvert = [](std::string const &_Path) {
		return fg_Text(NSysFile::fg_ToNativePathWith(
			CWStr(_Path.c_str()), true, 248, false, [] { return fg_Wide("C:/w"); }, NSysFile::NPrivate::CNoShortPath<CWStr>()));
	};
	// The three units of C:/ count towards the limit: 3 + 244 = 247, and one more letter reaches
	// 248.
	std::string Path247 = "C:/" + std::string(244, 'a');
	std::string Path248 = "C:/" + std::string(245, 'a');
	EXPECT_EQ(fConvert(Path247).substr(0, 3), "C:\\") << "247 units stay plain";
	EXPECT_EQ(fConvert(Path248).substr(0, 7), "\\\\?\\C:\\") << "248 units get the long variant";
}

TEST(NativePath, ShortVariants)
{
	// The folder's short form is tried first, then the whole path's; each only when it fits the limit.
	std::string Long = "C:/" + std::string(270, 'd') + "/file.txt";
	// Keys and values carry the long prefix, because the query receives the long form of a path.
	// The code under test has to strip the prefix from the answer before it checks the plain
	// length.
	std::map<std::string, std::string> ShortNames = {
		{"\\\\?\\C:\\" + std::string(270, 'd'), "\\\\?\\C:\\DDDDDD~1"},
	};
	int nQueries = 0;
	// Captures the map and the counter by reference, so later changes to either take effect. An
	// empty result means that no short name exists.
	auto fShort = [&](CWStr const &_Long) {
		++nQueries;
		auto Found = ShortNames.find(fg_Text(_Long));
		return Found == ShortNames.end() ? CWStr() : fg_Wide(Found->second.c_str());
	};
	auto fCurrent = [] { return fg_Wide("C:/w"); };
	// The path has 3 + 270 + 9 = 282 units, over the limit of 260. The shortened folder has 11
	// units, and the file name with its separator adds 9, so the result fits at 20 and the whole
	// path is never queried.
	EXPECT_EQ(fg_Text(NSysFile::fg_ToNativePathWith(CWStr(Long.c_str()), false, 260, true, fCurrent, fShort)), "C:\\DDDDDD~1\\file.txt");
	EXPECT_EQ(nQueries, 1);
	nQueries = 0;
	std::string Native = fg_Text(NSysFile::fg_ToNativePathWith(CWStr(Long.c_str()), false, 260, false, fCurrent, fShort));
	EXPECT_EQ(Native.substr(0, 7), "\\\\?\\C:\\") << "no short names asked: the long variant";
	EXPECT_EQ(nQueries, 0);
	std::string Whole = "\\\\?\\C:\\" + std::string(270, 'd') + "\\file.txt";
	// Without an entry for the folder the first query comes back empty, and the whole path is
	// tried next. A network answer turns from \\?\UNC\srv into \\srv.
	ShortNames = {{Whole, "\\\\?\\UNC\\srv\\S~1"}};
	EXPECT_EQ(fg_Text(NSysFile::fg_ToNativePathWith(CWStr(Long.c_str()), false, 260, true, fCurrent, fShort)), "\\\\srv\\S~1");
}

TEST(NativePath, FromNativeAndCanonical)
{
	struct CCase
	{
		char const *m_pNative;
		char const *m_pFromNative;
		char const *m_pCanonical;
	};
	// Conversion from the native form changes prefix and slashes but leaves dot segments alone;
	// the canonical form resolves those too and drops a closing slash. Surplus ".." segments
	// vanish, so a/../../b becomes b, but the server name of a network path survives them.
	CCase const Cases[] = {
		{"\\\\?\\UNC\\srv\\share\\x", "//srv/share/x", "//srv/share/x"},
		{"\\\\?\\unc\\srv\\x", "//srv/x", "//srv/x"},
		{"\\\\?\\C:\\x ", "C:/x ", "C:/x "},
		{"C:\\x\\ \n", "C:/x/", "C:/x"},
		{"C:\\a\\..\\b\\", "C:/a/../b/", "C:/b"},
		{"a/../../b", "a/../../b", "b"},
		{"C:/", "C:/", "C:"},
		{"//srv/share/..", "//srv/share/..", "//srv"},
		{"//srv/..", "//srv/..", "//srv"},
		{"", "", ""},
	};
	for (CCase const &Case : Cases)
	{
		EXPECT_EQ(fg_Text(NSysFile::fg_FromNativePath(fg_Wide(Case.m_pNative))), Case.m_pFromNative) << Case.m_pNative;
		// The relative row yields b and not C:/w/b: making a path canonical does not make it
		// absolute.
		EXPECT_EQ(fg_Text(NSysFile::fg_CanonicalPathWith(fg_Wide(Case.m_pNative), [] { return fg_Wide("C:/w"); })), Case.m_pCanonical)
			<< Case.m_pNative;
	}
	NStr::CWStrNonTracked NonTracked = NSysFile::fg_CanonicalPath(NStr::CStrNonTracked("/a/./b/"));
	EXPECT_EQ(NStr::CStrNonTracked(NonTracked) == "/a/b", true) << "on Linux the root of the current directory is empty";
}
