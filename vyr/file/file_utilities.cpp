/*
 * Whole-file reads and writes built on CFile, and thin forwards to the file system calls. 8-bit
 * paths are sorted first: one holding bytes that are not UTF-8 travels as CStrNonTracked, any
 * other is turned into a CMStr. The read and write templates serve both path types through an
 * overloaded open. Nothing is kept between calls; each opens its own file or stream.
 */
#include "vyr/file/file_utilities.h"

#include "vyr/file/file.h"
#include "vyr/file/file_system.h"
#include "vyr/file/path.h"
#include "vyr/file/binary_stream_file.h"

namespace NVyr::NFile
{
	using NStr::CMStr;
	using NStr::CStr;
	using NStr::CStrNonTracked;

	namespace
	{
		// Decodes the path, so callers must first rule out a byte path with fg_IsBytePath;
		// decoding one would name another file.
		CMStr fg_ToMStr(CStr const &_Path)
		{
			CMStr Path;
			Path = _Path;
			return Path;
		}

		// Sharing everything lets other openers read, write or delete the file meanwhile, so a
		// read is no snapshot.
		constexpr EFileOpen mc_ReadWhole = EFileOpen_Read | EFileOpen_ShareRead | EFileOpen_ShareWrite | EFileOpen_ShareDelete;
		constexpr EFileOpen mc_WriteWhole = EFileOpen_Write | EFileOpen_ShareRead | EFileOpen_ShareWrite | EFileOpen_ShareDelete;
	}

	void fg_CreateDirectory(CStr const &_Path)
	{
		// The non-tracked form is chosen for its handling of raw bytes, not for its heap.
		if (NSys::NFile::fg_IsBytePath(_Path))
			return NSys::NFile::fg_CreateDirectoryHelper(CStrNonTracked(_Path));
		NSys::NFile::fg_CreateDirectoryHelper(fg_ToMStr(_Path));
	}

	bool fg_Exists(CStr const &_Path, uint32_t _Kinds)
	{
		if (NSys::NFile::fg_IsBytePath(_Path))
			return NSys::NFile::fg_Exists(CStrNonTracked(_Path), _Kinds);
		return NSys::NFile::fg_Exists(fg_ToMStr(_Path), _Kinds);
	}

	CMStr fg_GetExecutablePath()
	{
		return NSys::NFile::fg_GetExecutablePath();
	}

	CMStr fg_GetExecutableDirectory()
	{
		return NSys::NFile::fg_GetExecutableDirectory();
	}

	CStr fg_GetExecutablePathStr()
	{
		return CStr(NSys::NFile::fg_GetExecutablePathNonTracked());
	}

	CStr fg_GetExecutableDirectoryStr()
	{
		return CStr(NSys::NFile::fg_GetExecutableDirectoryNonTracked());
	}

	CStrNonTracked fg_GetExecutablePathNonTracked()
	{
		return NSys::NFile::fg_GetExecutablePathNonTracked();
	}

	CStrNonTracked fg_GetExecutableDirectoryNonTracked()
	{
		return NSys::NFile::fg_GetExecutableDirectoryNonTracked();
	}

	CMStr fg_GetCurrentDirectory()
	{
		return NSys::NFile::fg_GetCurrentDirectory();
	}

	NStr::CWStrNonTracked fg_GetCurrentDirectoryNonTracked()
	{
		return NSys::NFile::fg_GetCurrentDirectoryNonTracked();
	}

	NStr::CWStrNonTracked fg_GetUserDataDirectory()
	{
		return NSys::NFile::fg_GetUserDataDirectory();
	}

	namespace
	{
		// Overload resolution picks the open by path type, so a CStr path is never turned into a
		// CMStr on the way.
		void fg_OpenPath(CFile &_File, CMStr const &_Path, EFileOpen _Flags) { _File.f_Open(_Path, _Flags); }
		void fg_OpenPath(CFile &_File, CStr const &_Path, EFileOpen _Flags) { _File.f_OpenStr(_Path, _Flags); }

		template <typename t_CPath>
		void fg_WriteWhole(t_CPath const &_Path, CMStr const &_Text)
		{
			// Converted before the open: if this raises, the existing file has not been emptied
			// yet.
			CStr Text = _Text.f_GetStr(true);
			CFile File;
			fg_OpenPath(File, _Path, mc_WriteWhole);
			File.f_Write(Text.f_GetStr(), Text.f_GetLength());
			// The last block reaches the file here: its failure (a full disk) must reach the caller.
			File.f_Close(true);
		}

		template <typename t_CPath>
		CMStr fg_ReadWhole(t_CPath const &_Path)
		{
			NStream::CBinaryStreamFile Stream;
			fg_OpenPath(Stream.f_GetFile(), _Path, mc_ReadWhole);
			CMStr Text;
			Text.f_ReadTextStream(Stream, true);
			return Text;
		}
	}

	void fg_WriteStringToFile(CMStr const &_Path, CMStr const &_Text)
	{
		fg_WriteWhole(_Path, _Text);
	}

	void fg_WriteStringToFile(CStr const &_Path, CMStr const &_Text)
	{
		fg_WriteWhole(_Path, _Text);
	}

	CMStr fg_ReadFileToString(CMStr const &_Path)
	{
		return fg_ReadWhole(_Path);
	}

	CMStr fg_ReadFileToString(CStr const &_Path)
	{
		return fg_ReadWhole(_Path);
	}

	void fg_WriteUTF8FileWithBOM(CStrNonTracked const &_Path, CStrNonTracked const &_Text)
	{
		// A copy, because the conversion below works in place and the caller's text is const.
		CStrNonTracked Text(_Text);
		// Unspecified text is written byte for byte, since no known encoding exists to convert
		// from.
		if (Text.f_GetEncoding() != NStr::EStrEncoding_Unspecified && Text.f_GetEncoding() != NStr::EStrEncoding_Utf)
			Text.f_ConvertToUtf8(NStr::EStrEncoding_Utf);
		CFile File;
		File.f_OpenNonTracked(_Path, mc_WriteWhole | EFileOpen_Uncached);
		static constexpr unsigned char c_ByteOrderMark[] = {0xEF, 0xBB, 0xBF};
		// The mark goes first, so empty text still leaves a 3-byte file, and "ab" gives EF BB BF
		// 61 62.
		File.f_Write(c_ByteOrderMark, sizeof(c_ByteOrderMark));
		File.f_Write(Text.f_GetStr(), Text.f_GetLength());
		File.f_Close(true);
	}

	CStrNonTracked fg_ReadTextFileNonTracked(CStrNonTracked const &_Path)
	{
		NStream::CBinaryStreamFile Stream;
		// Opened through the non-tracked call to stay usable where the ordinary heap must be
		// avoided.
		Stream.f_GetFile().f_OpenNonTracked(_Path, mc_ReadWhole);
		return NStr::fg_ReadTextStream<CStrNonTracked>(Stream);
	}
}
