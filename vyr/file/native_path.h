#pragma once
// The Windows form of a library path and back: UTF-16 with "\" separators, made absolute on request, with
// the "\\?\" (or "\\?\UNC\") long-path prefix or an 8.3 short variant when the plain one is too long for the
// receiving call. This build's own file calls take the Linux form (vyr/file/file_system.h); the Windows form
// is kept for what talks to Windows peers and is pure string logic: the short names come from a query that
// the caller supplies (none here, so the short variants are never found).
//
// Results are of the 16-bit type of the input's heap: CWStrNonTracked for CStrNonTracked and
// CWStrNonTracked input, CWStr for CMStr and CWStr input.

#include "vyr/file/path.h"

namespace NVyr::NSys::NFile
{
	namespace NPrivate
	{
		template <typename t_CStr>
		struct TCNativeStr
		{
			using CType = NStr::CWStr;
		};
		template <>
		struct TCNativeStr<NStr::CStrNonTracked>
		{
			using CType = NStr::CWStrNonTracked;
		};
		template <>
		struct TCNativeStr<NStr::CWStrNonTracked>
		{
			using CType = NStr::CWStrNonTracked;
		};

		template <typename t_CStr>
		using TNativeStr = typename TCNativeStr<t_CStr>::CType;

		// The text as UTF-16 in the native type.
		template <typename t_CStr>
		TNativeStr<t_CStr> fg_ToUtf16Native(t_CStr const &_Path)
		{
			if constexpr (std::is_same_v<t_CStr, NStr::CMStr>)
				return _Path.f_ConvertToWStr(true);
			else if constexpr (std::is_same_v<t_CStr, NStr::CStrNonTracked>)
				return NStr::fg_ToUtf16(_Path);
			else
				return _Path;
		}

		template <typename t_CWStr>
		struct CNoShortPath
		{
			t_CWStr operator()(t_CWStr const &) const { return {}; }
		};

		// Without the "\\?\" or "\\?\UNC\" prefix (any case); "\\" stands for the latter.
		template <typename t_CWStr>
		t_CWStr fg_RemoveNativePrefix(t_CWStr const &_Native)
		{
			if (fg_StartsWith(_Native, "\\\\?\\UNC\\", true))
				return "\\\\" + _Native.f_Mid(8);
			if (fg_StartsWith(_Native, "\\\\?\\"))
				return _Native.f_Mid(4);
			return _Native;
		}

		template <typename t_CWStr>
		t_CWStr fg_AddNativePrefix(t_CWStr const &_Native)
		{
			if (fg_StartsWith(_Native, "\\\\"))
				return "\\\\?\\UNC\\" + _Native.f_Mid(2);
			return "\\\\?\\" + _Native;
		}
	}

	// Library form of a path that Windows gave: "\" becomes "/", a long-path prefix goes; without a prefix,
	// trailing blanks, backspaces, tabs, line feeds and carriage returns go too. Nothing else changes.
	template <typename t_CStr>
	[[nodiscard]] t_CStr fg_FromNativePath(t_CStr const &_Native)
	{
		using CText = NPrivate::TCPathText<t_CStr>;
		t_CStr Path = NPrivate::fg_WithSlashes(_Native);
		mint Length = CText::fs_Length(Path);
		if (NPrivate::fg_StartsWith(Path, "//?/UNC/", true))
		{
			t_CStr Result = CText::fs_Text("//");
			CText::fs_AppendPiece(Result, Path, 8, Length - 8);
			return Result;
		}
		if (NPrivate::fg_StartsWith(Path, "//?/"))
			return CText::fs_Mid(Path, 4, Length - 4);
		mint End = Length;
		while (End > 0)
		{
			uint32_t Unit = CText::fs_Unit(Path, End - 1);
			if (Unit != ' ' && Unit != '\b' && Unit != '\t' && Unit != '\n' && Unit != '\r')
				break;
			--End;
		}
		if (End == Length)
			return Path;
		return CText::fs_Mid(Path, 0, End);
	}

	template <typename t_CStr, typename t_FGetCurrentDirectory, typename t_FGetShortPath>
	[[nodiscard]] NPrivate::TNativeStr<t_CStr> fg_ToNativePathWith(t_CStr const &_Path, bool _bMakeAbsolute, mint _Limit, bool _bShortNames,
		t_FGetCurrentDirectory &&_fGetCurrentDirectory, t_FGetShortPath &&_fGetShortPath);

	// fg_FromNativePath of fg_ToNativePath (no make absolute, always long) of fg_FromNativePath: the path
	// normalised as fg_MakeAbsolutePath normalises it.
	template <typename t_CStr, typename t_FGetCurrentDirectory>
	[[nodiscard]] NPrivate::TNativeStr<t_CStr> fg_CanonicalPathWith(t_CStr const &_Path, t_FGetCurrentDirectory &&_fGetCurrentDirectory)
	{
		using CWStr = NPrivate::TNativeStr<t_CStr>;
		CWStr Native = fg_ToNativePathWith(fg_FromNativePath(NPrivate::fg_ToUtf16Native(_Path)), false, -1, true, _fGetCurrentDirectory,
			NPrivate::CNoShortPath<CWStr>());
		return fg_FromNativePath(Native);
	}

	// _fGetCurrentDirectory () gives the current directory in library form as the result's type;
	// _fGetShortPath (long native path) gives its 8.3 form, or an empty string when there is none.
	template <typename t_CStr, typename t_FGetCurrentDirectory, typename t_FGetShortPath>
	NPrivate::TNativeStr<t_CStr> fg_ToNativePathWith(t_CStr const &_Path, bool _bMakeAbsolute, mint _Limit, bool _bShortNames,
		t_FGetCurrentDirectory &&_fGetCurrentDirectory, t_FGetShortPath &&_fGetShortPath)
	{
		using CWStr = NPrivate::TNativeStr<t_CStr>;
		using CText = NPrivate::TCPathText<CWStr>;
		if (NPrivate::TCPathText<t_CStr>::fs_Length(_Path) == 0)
			return {};
		CWStr Path = NPrivate::fg_ToUtf16Native(_Path);
		// A device path passes as it is, only with "\" separators.
		if (NPrivate::fg_StartsWith(Path, "//."))
			return CText::fs_Replaced(Path, '/', '\\');

		CWStr Absolute = fg_MakeAbsolutePathWith(Path, _bMakeAbsolute, _fGetCurrentDirectory);
		if (NPrivate::fg_StartsWith(Absolute, "//?/"))
			Absolute = fg_CanonicalPathWith(Absolute, _fGetCurrentDirectory);
		CWStr Native = CText::fs_Replaced(Absolute, '/', '\\');
		constexpr mint c_MaxPlain = 260;
		if (_Limit >= 0 && CText::fs_Length(Native) < std::min(_Limit, c_MaxPlain))
			return Native;

		bool bTryShort = _Limit > 0 && _bShortNames;
		auto fShortWithin = [&](CWStr const &_LongPath, CWStr const *_pFile, CWStr &_oResult) {
			CWStr Short = _fGetShortPath(_LongPath);
			if (CText::fs_Length(Short) == 0)
				return false;
			if (_pFile)
				Short = Short + "\\" + *_pFile;
			Short = NPrivate::fg_RemoveNativePrefix(Short);
			if (CText::fs_Length(Short) >= _Limit)
				return false;
			_oResult = Short;
			return true;
		};
		CWStr Result;
		if (bTryShort)
		{
			CWStr Folder = NPrivate::fg_AddNativePrefix(CText::fs_Replaced(fg_GetPathDirectory(Absolute), '/', '\\'));
			CWStr File = fg_GetPathFile(Absolute);
			if (fShortWithin(Folder, &File, Result))
				return Result;
		}
		CWStr Long = NPrivate::fg_AddNativePrefix(Native);
		if (bTryShort && fShortWithin(Long, nullptr, Result))
			return Result;
		return Long;
	}

	// _bMakeAbsolute puts a relative path behind the current directory; _Limit is the length the receiving
	// call takes (negative or 0: always the long variant); _bShortNames allows the short variants.
	template <typename t_CStr>
	[[nodiscard]] NPrivate::TNativeStr<t_CStr> fg_ToNativePath(t_CStr const &_Path, bool _bMakeAbsolute, mint _Limit, bool _bShortNames)
	{
		using CWStr = NPrivate::TNativeStr<t_CStr>;
		return fg_ToNativePathWith(
			_Path, _bMakeAbsolute, _Limit, _bShortNames, [] { return NPrivate::fg_CurrentDirectoryAs<CWStr>(); },
			NPrivate::CNoShortPath<CWStr>());
	}

	template <typename t_CStr>
	[[nodiscard]] NPrivate::TNativeStr<t_CStr> fg_CanonicalPath(t_CStr const &_Path)
	{
		using CWStr = NPrivate::TNativeStr<t_CStr>;
		return fg_CanonicalPathWith(_Path, [] { return NPrivate::fg_CurrentDirectoryAs<CWStr>(); });
	}
}
