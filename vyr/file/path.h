#pragma once
// Operations on library paths: "/" separators (every operation also reads "\" as "/"), drive roots written
// C:, network roots //server. fg_MakeAbsolutePath normalises a path ("." dropped, ".." resolved but never
// above the root, repeated separators collapsed, no trailing separator as a rule) and puts a relative path
// behind the current directory when asked; the others take a path apart. Each returns a new string of its
// input's type; an empty input gives an empty result. Templates over CStrNonTracked, CWStrNonTracked, CStr,
// CWStr and CMStr.

#include "vyr/file/path_text.h"

#include <utility>

namespace NVyr::NSys::NFile
{
	// The current directory in library form (vyr/file/file_system.cpp); raises CExceptionFile when the system fails.
	[[nodiscard]] NStr::CMStr fg_GetCurrentDirectory();
	[[nodiscard]] NStr::CWStrNonTracked fg_GetCurrentDirectoryNonTracked();

	// C: or //server, else empty.
	template <typename t_CStr>
	[[nodiscard]] t_CStr fg_GetPathRoot(t_CStr const &_Path);
	// Without the last component and the separator before it; "/" when that separator is the first unit.
	template <typename t_CStr>
	[[nodiscard]] t_CStr fg_GetPathDirectory(t_CStr const &_Path);
	// The last component (empty after a trailing separator).
	template <typename t_CStr>
	[[nodiscard]] t_CStr fg_GetPathFile(t_CStr const &_Path);
	// The last component without its last extension.
	template <typename t_CStr>
	[[nodiscard]] t_CStr fg_GetPathFileNoExt(t_CStr const &_Path);
	// _fGetCurrentDirectory () -> t_CStr gives the current directory in library form; it is asked only for
	// a rooted path (/x), or for a relative one when _bMakeAbsolute.
	template <typename t_CStr, typename t_FGetCurrentDirectory>
	[[nodiscard]] t_CStr fg_MakeAbsolutePathWith(t_CStr const &_Path, bool _bMakeAbsolute, t_FGetCurrentDirectory &&_fGetCurrentDirectory);
	template <typename t_CStr>
	[[nodiscard]] t_CStr fg_MakeAbsolutePath(t_CStr const &_Path, bool _bMakeAbsolute);

	namespace NPrivate
	{
		// The process's current directory in the type of the path.
		template <typename t_CStr>
		t_CStr fg_CurrentDirectoryAs()
		{
			if constexpr (std::is_same_v<t_CStr, NStr::CMStr>)
				return fg_GetCurrentDirectory();
			else if constexpr (std::is_same_v<t_CStr, NStr::CWStr>)
			{
				NStr::CWStr Result;
				Result = fg_GetCurrentDirectory();
				return Result;
			}
			else if constexpr (std::is_same_v<t_CStr, NStr::CWStrNonTracked>)
				return fg_GetCurrentDirectoryNonTracked();
			else
				return t_CStr(fg_GetCurrentDirectoryNonTracked());
		}

		template <typename t_CStr>
		t_CStr fg_WithSlashes(t_CStr const &_Path)
		{
			return TCPathText<t_CStr>::fs_Replaced(_Path, '\\', '/');
		}

		// Length of the directory of a path that already has "/" separators; the directory is a prefix of it.
		template <typename t_CStr>
		mint fg_DirectoryLength(t_CStr const &_Path) noexcept
		{
			mint Length = TCPathText<t_CStr>::fs_Length(_Path);
			if (Length == 0 || (Length == 1 && TCPathText<t_CStr>::fs_Unit(_Path, 0) == '/'))
				return 0;
			mint Slash = fg_FindLast(_Path, '/');
			if (Slash < 0)
				return 0;
			return Slash == 0 ? 1 : Slash;
		}
	}

	template <typename t_CStr>
	t_CStr fg_GetPathRoot(t_CStr const &_Path)
	{
		using CText = NPrivate::TCPathText<t_CStr>;
		t_CStr Path = NPrivate::fg_WithSlashes(_Path);
		mint Length = CText::fs_Length(Path);
		if (Length < 2)
			return CText::fs_Text("");
		if (CText::fs_Unit(Path, 1) == ':')
			return CText::fs_Mid(Path, 0, 2);
		if (CText::fs_Unit(Path, 0) == '/' && CText::fs_Unit(Path, 1) == '/')
		{
			mint End = 2;
			while (End < Length && CText::fs_Unit(Path, End) != '/')
				++End;
			return CText::fs_Mid(Path, 0, End);
		}
		return CText::fs_Text("");
	}

	template <typename t_CStr>
	t_CStr fg_GetPathDirectory(t_CStr const &_Path)
	{
		using CText = NPrivate::TCPathText<t_CStr>;
		t_CStr Path = NPrivate::fg_WithSlashes(_Path);
		mint Length = NPrivate::fg_DirectoryLength(Path);
		if (Length == 0)
			return CText::fs_Text("");
		return CText::fs_Mid(Path, 0, Length);
	}

	template <typename t_CStr>
	t_CStr fg_GetPathFile(t_CStr const &_Path)
	{
		using CText = NPrivate::TCPathText<t_CStr>;
		t_CStr Path = NPrivate::fg_WithSlashes(_Path);
		mint Slash = NPrivate::fg_FindLast(Path, '/');
		if (Slash < 0)
			return Path;
		return CText::fs_Mid(Path, Slash + 1, CText::fs_Length(Path) - Slash - 1);
	}

	template <typename t_CStr>
	t_CStr fg_GetPathFileNoExt(t_CStr const &_Path)
	{
		using CText = NPrivate::TCPathText<t_CStr>;
		t_CStr Path = NPrivate::fg_WithSlashes(_Path);
		mint Slash = NPrivate::fg_FindLast(Path, '/');
		mint Dot = NPrivate::fg_FindLast(Path, '.');
		mint Start = Slash + 1;
		mint End = Dot > Slash ? Dot : CText::fs_Length(Path);
		if (Start == 0 && End == CText::fs_Length(Path))
			return Path;
		return CText::fs_Mid(Path, Start, End - Start);
	}

	template <typename t_CStr, typename t_FGetCurrentDirectory>
	t_CStr fg_MakeAbsolutePathWith(t_CStr const &_Path, bool _bMakeAbsolute, t_FGetCurrentDirectory &&_fGetCurrentDirectory)
	{
		using CText = NPrivate::TCPathText<t_CStr>;
		if (CText::fs_Length(_Path) == 0)
			return CText::fs_Text("");
		t_CStr Path = NPrivate::fg_WithSlashes(_Path);
		mint Length = CText::fs_Length(Path);
		auto fUnit = [&](mint _Index) { return CText::fs_Unit(Path, _Index); };

		t_CStr Result;
		bool bOwnRoot = Length >= 2 && ((fUnit(0) == '/' && fUnit(1) == '/') || fUnit(1) == ':');
		if (!bOwnRoot && fUnit(0) == '/')
			Result = fg_GetPathRoot(t_CStr(_fGetCurrentDirectory()));
		else if (!bOwnRoot && _bMakeAbsolute)
			Result = _fGetCurrentDirectory();

		auto fResultEndsWithSlash = [&] {
			mint ResultLength = CText::fs_Length(Result);
			return ResultLength > 0 && CText::fs_Unit(Result, ResultLength - 1) == '/';
		};

		mint Position = 0;
		for (; Position < Length && fUnit(Position) == '/'; ++Position)
			CText::fs_AppendText(Result, "/");

		while (Position < Length)
		{
			mint End = Position;
			while (End < Length && fUnit(End) != '/')
				++End;
			mint PieceLength = End - Position;
			bool bDot = PieceLength == 1 && fUnit(Position) == '.';
			bool bDotDot = PieceLength == 2 && fUnit(Position) == '.' && fUnit(Position + 1) == '.';
			mint ResultLength = CText::fs_Length(Result);
			if (bDotDot)
			{
				if (ResultLength != 0 && !fResultEndsWithSlash())
				{
					mint DirectoryLength = NPrivate::fg_DirectoryLength(Result);
					bool bDriveRoot = ResultLength >= 2 && CText::fs_Unit(Result, 1) == ':' && DirectoryLength == 0;
					bool bServerRoot = ResultLength >= 2 && CText::fs_Unit(Result, 0) == '/' && CText::fs_Unit(Result, 1) == '/' && DirectoryLength < 3;
					// A drive root or a server root is never left.
					if (ResultLength < 2 || (!bDriveRoot && !bServerRoot))
						CText::fs_CutLeft(Result, DirectoryLength); // the directory is always a prefix
				}
			}
			else if (!bDot)
			{
				if (ResultLength == 0)
					Result = CText::fs_Mid(Path, Position, PieceLength);
				else
				{
					if (!fResultEndsWithSlash())
						CText::fs_AppendText(Result, "/");
					CText::fs_AppendPiece(Result, Path, Position, PieceLength);
				}
			}
			// A separator at the very end gives no piece.
			Position = End + 1;
		}
		if (CText::fs_Length(Result) == 0)
			return CText::fs_Text("");
		return Result;
	}

	template <typename t_CStr>
	t_CStr fg_MakeAbsolutePath(t_CStr const &_Path, bool _bMakeAbsolute)
	{
		return fg_MakeAbsolutePathWith(_Path, _bMakeAbsolute, [] { return NPrivate::fg_CurrentDirectoryAs<t_CStr>(); });
	}
}
