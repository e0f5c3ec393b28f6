/*
 * Turns paths and open flags into platform calls and their failed results into CExceptionFile. A
 * path is first made absolute and UTF-8, then handed to the platform layer, and a failure is
 * reported with the name of the system call, its arguments and the system's text. The string type
 * of the path selects the heap: CMStr leads to default-heap paths, messages and file objects,
 * CStrNonTracked to non-tracked ones. An opened file object stays with its caller until fg_Close,
 * which destroys it whether or not the close succeeds.
 */
#include "vyr/file/file_system.h"

#include "platform/error_text.h"
#include "platform/file_system.h"
#include "vyr/exception/exception.h"
#include "vyr/file/path.h"
#include "vyr/format/format.h"
#include "vyr/str/utf8.h"
#include "vyr/time/system_time.h"

#include <cerrno>
#include <mutex>

namespace NVyr::NSys::NFile
{
	using NStr::CMStr;
	using NStr::CStr;
	using NStr::CStrNonTracked;
	using NStr::CWStrNonTracked;
	using NVyr::NFile::CExceptionFile;
	using namespace NVyr::NFile;

	namespace
	{
		// Messages of the default-heap calls are built there, those of the non-tracked calls on the non-tracked heap.
		template <typename t_CStr>
		using TMessageTraits =
			std::conditional_t<std::is_same_v<t_CStr, CStrNonTracked>, NStr::CStrTraits_CStrNonTracked, NStr::CStrTraits_CStr>;

		// Fills the pattern's placeholders with the arguments from left to right, an order the
		// comma fold guarantees. Function and line come from the caller, because __LINE__ taken
		// here would name this helper instead of the failing call.
		template <typename t_CTraits, typename... t_CArgs>
		[[noreturn]] void fg_Raise(char const *_pFunction, uint32_t _Line, char const *_pPattern, t_CArgs const &..._Args)
		{
			NStr::TCFormat<t_CTraits> Format(_pPattern);
			(Format.f_AddArg(_Args), ...);
			// The traits decide the string type of the message, and with it the heap that holds
			// the text.
			auto Message = Format.f_GetStr();
			throw CExceptionFile(__FILE__, _Line, _pFunction, Message);
		}

		// For fixed messages without placeholders. The non-tracked variant wraps the text in a
		// CStrNonTracked, so that the exception is built from a string of that heap.
		template <typename t_CTraits>
		[[noreturn]] void fg_RaiseText(char const *_pFunction, uint32_t _Line, char const *_pMessage)
		{
			if constexpr (std::is_same_v<t_CTraits, NStr::CStrTraits_CStrNonTracked>)
				throw CExceptionFile(__FILE__, _Line, _pFunction, CStrNonTracked(_pMessage));
			else
				throw CExceptionFile(__FILE__, _Line, _pFunction, _pMessage);
		}

		// The text for a failed result. m_pText may point into m_Buffer, so the object must
		// outlive the formatting of the message and must not be copied.
		struct CErrorText
		{
			explicit CErrorText(NPlatform::CFileResult const &_Result) noexcept
			{
				// A sharing conflict gets its own wording and does not go through m_Error.
				if (_Result.m_bSharing)
					m_pText = "the file is open elsewhere with sharing that does not allow this open";
				else
					m_pText = NPlatform::fg_ErrorText(_Result.m_Error, m_Buffer, sizeof(m_Buffer));
			}
			char m_Buffer[256];
			char const *m_pText;
		};

		// "Linux returned an error from <call>(<arguments>): <system's text>".
#define DVyrRaiseSystem(d_CTraits, d_Result, d_pArguments, ...) \
	do \
	{ \
		CErrorText ErrorText_(d_Result); \
		char const *pCall_ = (d_Result).m_pCall; \
		fg_Raise<d_CTraits>(DVyrFunctionName, __LINE__, "Linux returned an error from {}(" d_pArguments "): {}", pCall_, \
			__VA_ARGS__, ErrorText_.m_pText); \
	} while (false)

		// True for exactly one leading slash of either kind: "/home" and "\home" are rooted, while
		// "home", "//home" and an empty path are not and take the general route in
		// fg_MakeSystemAbsolute.
		template <typename t_CStr>
		bool fg_IsRooted(t_CStr const &_Path)
		{
			using CText = NPrivate::TCPathText<t_CStr>;
			mint Length = CText::fs_Length(_Path);
			auto fIsSlash = [&](mint _Index) { return CText::fs_Unit(_Path, _Index) == '/' || CText::fs_Unit(_Path, _Index) == '\\'; };
			return Length >= 1 && fIsSlash(0) && !(Length >= 2 && fIsSlash(1));
		}

		// A rooted path needs only the root of the current directory, which is empty for every Linux directory:
		// it never asks the system, so it works also when the current directory has gone.
		template <typename t_CStr>
		t_CStr fg_MakeSystemAbsolute(t_CStr const &_Path)
		{
			if (fg_IsRooted(_Path))
				return fg_MakeAbsolutePathWith(_Path, true, [] { return NPrivate::TCPathText<t_CStr>::fs_Text("/"); });
			return fg_MakeAbsolutePath(_Path, true);
		}

		// Takes its argument by value, so a conversion changes only this copy. Text marked as
		// UTF-8 or with an unspecified encoding passes through untouched, which lets paths of
		// arbitrary bytes reach the system as they are.
		CStrNonTracked fg_AsUtf8(CStrNonTracked _Text)
		{
			if (_Text.f_GetEncoding() != NStr::EStrEncoding_Utf && _Text.f_GetEncoding() != NStr::EStrEncoding_Unspecified)
				_Text.f_ConvertToUtf8(NStr::EStrEncoding_Utf);
			return _Text;
		}

		// The return type follows the path type: CStr for a CMStr, CStrNonTracked for the rest.
		// fg_OpenHelper passes that type on to TCFileHandle, and so it also selects the heap of
		// the file object.
		template <typename t_CStr>
		auto fg_SystemPath(t_CStr const &_Path)
		{
			if constexpr (std::is_same_v<t_CStr, CMStr>)
				return fg_ToSystemPath(_Path);
			else
				return fg_ToSystemPath(CStrNonTracked(_Path));
		}

		// Only the encoding is adapted here; the path is neither made absolute nor normalised. It
		// serves NativePath opens and the messages that quote the caller's path.
		template <typename t_CStr>
		auto fg_PathAsGiven(t_CStr const &_Path)
		{
			if constexpr (std::is_same_v<t_CStr, CMStr>)
				return _Path.f_GetStr(true);
			else
				return fg_AsUtf8(_Path);
		}

		// A fixed buffer, so that keeping the path needs no heap. The text is counted by m_Length,
		// and a length of 0 means the path could not be determined.
		struct CExecutablePath
		{
			char m_Text[4096];
			size_t m_Length = 0;
		};

		CExecutablePath const &fg_ExecutablePath() noexcept
		{
			static CExecutablePath s_Path;
			static std::once_flag s_Once;
			// Asked once per process, also when several threads arrive together. A failure or a
			// path longer than the buffer leaves the length at 0, and it is not tried again.
			std::call_once(s_Once,
				[] {
					size_t Size = 0;
					if (NPlatform::fg_GetExecutablePath(s_Path.m_Text, sizeof(s_Path.m_Text), Size) && Size <= sizeof(s_Path.m_Text))
						s_Path.m_Length = Size;
				});
			return s_Path;
		}
	}

	// Only text that claims UTF-8 or has no stated encoding can be a byte path, and only if its
	// bytes are malformed as UTF-8. Text in other encodings returns false without being examined.
	bool fg_IsBytePath(CStr const &_Path) noexcept
	{
		uint32_t Encoding = _Path.f_GetEncoding();
		return (Encoding == NStr::EStrEncoding_Utf || Encoding == NStr::EStrEncoding_Unspecified)
			&& !NStr::fg_IsWellFormedUtf8(_Path.f_GetStr(), size_t(_Path.f_GetLength()));
	}

	CStr fg_ToSystemPath(CMStr const &_Path)
	{
		return fg_MakeSystemAbsolute(_Path).f_GetStr(true);
	}

	CStrNonTracked fg_ToSystemPath(CStrNonTracked const &_Path)
	{
		return fg_AsUtf8(fg_MakeSystemAbsolute(_Path));
	}

	// Checks the flags for contradictions, translates them into a platform request, opens the path
	// and wraps the descriptor in a file object that the caller then owns. The flag checks come
	// before the system is asked, so a refused combination leaves the disk untouched.
	template <typename t_CStr>
	IFileHandle *fg_OpenHelper(t_CStr const &_Path, EFileOpen _Flags)
	{
		using CTraits = TMessageTraits<t_CStr>;
		// Captures _Flags by reference, so the tests after the Directory step also see the bits
		// added there.
		auto fHas = [&](EFileOpen _Flag) { return (_Flags & _Flag) != 0; };
		if (!fHas(EFileOpen_ReadAttribs | EFileOpen_WriteAttribs | EFileOpen_Read | EFileOpen_Write))
			fg_RaiseText<CTraits>(DVyrFunctionName, __LINE__,
				"Open flags contain neither read, read attribs, wriwe or write attribs flags, one of them must be specified");
		if (fHas(EFileOpen_DontOpenExisting) && fHas(EFileOpen_DontCreate))
			fg_RaiseText<CTraits>(DVyrFunctionName, __LINE__, "Conflicting open flags (both don't open existing and don't create)");
		if (fHas(EFileOpen_DontOpenExisting) && fHas(EFileOpen_Read) && !fHas(EFileOpen_Write))
			fg_RaiseText<CTraits>(DVyrFunctionName, __LINE__,
				"You are trying to open a file that does not exist for read access only, this makes no sence)");
		if (fHas(EFileOpen_Directory))
			_Flags |= EFileOpen_DontCreate | EFileOpen_KeepContents;

		// With Write alone (0x8) the file is created or emptied; adding KeepContents (0x28) keeps
		// what it holds. A read without DontCreate enters none of the branches below and keeps the
		// request's defaults.
		NPlatform::CFileOpenRequest Request;
		if (fHas(EFileOpen_DontOpenExisting))
			Request.m_Create = NPlatform::EFileCreate_New;
		else if (fHas(EFileOpen_DontCreate))
		{
			Request.m_Create = NPlatform::EFileCreate_OpenExisting;
			// Without Write this survives the check below only together with KeepContents: Read
			// with DontCreate (0x14) is refused, and adding KeepContents (0x34) lets it through.
			Request.m_bTruncate = !fHas(EFileOpen_KeepContents);
		}
		else if (fHas(EFileOpen_Write))
		{
			Request.m_Create = NPlatform::EFileCreate_OpenAlways;
			Request.m_bTruncate = !fHas(EFileOpen_KeepContents);
		}
		// Linux would truncate through a read-only descriptor; Windows refuses such an open.
		if (Request.m_bTruncate && !fHas(EFileOpen_Write))
			fg_RaiseText<CTraits>(DVyrFunctionName, __LINE__,
				"Conflicting open flags (truncating an existing file needs write access: add write or keep contents)");
		// One mapping serves both fields, since access and sharing are expressed with the same
		// read and write bits. An open for attributes only ends up with an access of 0.
		auto fAccess = [&](EFileOpen _Read, EFileOpen _Write) { return (fHas(_Read) ? uint32_t(NPlatform::EFileAccess_Read) : 0u) | (fHas(_Write) ? uint32_t(NPlatform::EFileAccess_Write) : 0u); };
		Request.m_Access = fAccess(EFileOpen_Read, EFileOpen_Write);
		Request.m_Share = fAccess(EFileOpen_ShareRead, EFileOpen_ShareWrite);
		Request.m_bWriteThrough = fHas(EFileOpen_WriteThrough);
		Request.m_bNoBuffering = fHas(EFileOpen_NoBuffering);
		Request.m_bNoFollow = fHas(EFileOpen_OpenReparsePoint);
		Request.m_bDirectory = fHas(EFileOpen_Directory);

		// Kept in a local because Request.m_pPath points into it; the message and the file object
		// use the same text later.
		auto SystemPath = fHas(EFileOpen_NativePath) ? fg_PathAsGiven(_Path) : fg_SystemPath(_Path);
		Request.m_pPath = SystemPath.f_GetStr();
		int Fd = -1;
		if (NPlatform::CFileResult Result = NPlatform::fg_FileOpen(Request, Fd); !Result)
		{
			uint32_t Flags = _Flags;
			DVyrRaiseSystem(CTraits, Result, "{}, 0x{nfh,sf0,sj8}", Request.m_pPath, Flags);
		}
		// Until the file object exists nothing else owns the descriptor, so a failed allocation
		// has to close it here.
		try
		{
			return TCFileHandle<decltype(SystemPath)>::fs_Create(Fd, _Flags, SystemPath);
		}
		catch (...)
		{
			(void)NPlatform::fg_FileClose(Fd);
			throw;
		}
	}

	// The template's body is visible only in this source file, so the two path types that callers
	// can link against are instantiated here.
	template IFileHandle *fg_OpenHelper<CMStr>(CMStr const &, EFileOpen);
	template IFileHandle *fg_OpenHelper<CStrNonTracked>(CStrNonTracked const &, EFileOpen);

	namespace
	{
		// The failure of a call on an open file, in the heap of the file object.
		[[noreturn]] void fg_RaiseFileCall(char const *_pFunction, uint32_t _Line, IFileHandle *_pFile, NPlatform::CFileResult const &_Result)
		{
			CErrorText ErrorText(_Result);
			// Points into the file object, which therefore has to live until the message has been
			// formatted.
			char const *pPath = _pFile->f_GetPath();
			char const *pPattern = "Linux returned an error from {}({}): {}";
			if (_pFile->f_IsNonTracked())
				fg_Raise<NStr::CStrTraits_CStrNonTracked>(_pFunction, _Line, pPattern, _Result.m_pCall, pPath, ErrorText.m_pText);
			fg_Raise<NStr::CStrTraits_CStr>(_pFunction, _Line, pPattern, _Result.m_pCall, pPath, ErrorText.m_pText);
		}
	}

	// Takes over the file object and deletes it on success and on failure alike; the pointer must
	// not be used after the call, even when it throws.
	void fg_Close(IFileHandle *_pFile)
	{
		NPlatform::CFileResult Result = NPlatform::fg_FileClose(_pFile->m_Fd);
		// A temporary file is removed by its path once its descriptor is closed. The result is
		// ignored, so only a failure of the close itself is reported.
		if (_pFile->f_GetFlags() & EFileOpen_Temporary)
			(void)NPlatform::fg_PathUnlink(_pFile->f_GetPath());
		if (!Result)
		{
			// The descriptor is released whatever close reports: the object goes after the message is built.
			try
			{
				fg_RaiseFileCall(DVyrFunctionName, __LINE__, _pFile, Result);
			}
			catch (...)
			{
				_pFile->f_Delete();
				throw;
			}
		}
		_pFile->f_Delete();
	}

	// Returns the number of bytes transferred, which can be less than _Count; only a failed call
	// throws. CFile compares the count with what it asked for and raises its own exception on a
	// shortfall.
	uint32_t fg_Read(IFileHandle *_pFile, void *_pDestination, mint const &_Position, uint32_t _Count)
	{
		size_t Done = 0;
		// A position of -1 tells the platform layer to use the descriptor's own offset, as
		// NoPosition asks.
		int64_t Position = (_pFile->f_GetFlags() & EFileOpen_NoPosition) ? -1 : _Position;
		if (NPlatform::CFileResult Result = NPlatform::fg_FileRead(_pFile->f_GetDescriptor(), _pDestination, _Count, Position, Done); !Result)
			fg_RaiseFileCall(DVyrFunctionName, __LINE__, _pFile, Result);
		return uint32_t(Done);
	}

	uint32_t fg_Write(IFileHandle *_pFile, void const *_pSource, mint const &_Position, uint32_t _Count)
	{
		// As in fg_Read, a short count is returned and not raised.
		size_t Done = 0;
		int64_t Position = (_pFile->f_GetFlags() & EFileOpen_NoPosition) ? -1 : _Position;
		if (NPlatform::CFileResult Result = NPlatform::fg_FileWrite(_pFile->f_GetDescriptor(), _pSource, _Count, Position, Done); !Result)
			fg_RaiseFileCall(DVyrFunctionName, __LINE__, _pFile, Result);
		return uint32_t(Done);
	}

	void fg_Flush(IFileHandle *_pFile)
	{
		if (NPlatform::CFileResult Result = NPlatform::fg_FileSync(_pFile->f_GetDescriptor()); !Result)
			fg_RaiseFileCall(DVyrFunctionName, __LINE__, _pFile, Result);
	}

	mint fg_GetSize(IFileHandle *_pFile)
	{
		int64_t Size = 0;
		if (NPlatform::CFileResult Result = NPlatform::fg_FileGetSize(_pFile->f_GetDescriptor(), Size); !Result)
			fg_RaiseFileCall(DVyrFunctionName, __LINE__, _pFile, Result);
		return Size;
	}

	void fg_SetSize(IFileHandle *_pFile, mint const &_Size)
	{
		if (NPlatform::CFileResult Result = NPlatform::fg_FileSetSize(_pFile->f_GetDescriptor(), _Size); !Result)
			fg_RaiseFileCall(DVyrFunctionName, __LINE__, _pFile, Result);
	}

	void fg_SetMode(IFileHandle *_pFile, uint32_t _Mode)
	{
		if (NPlatform::CFileResult Result = NPlatform::fg_FileSetMode(_pFile->f_GetDescriptor(), _Mode); !Result)
			fg_RaiseFileCall(DVyrFunctionName, __LINE__, _pFile, Result);
	}

	NTime::CTime fg_GetWriteTime(IFileHandle *_pFile)
	{
		uint64_t FileTime = 0;
		if (NPlatform::CFileResult Result = NPlatform::fg_FileGetWriteTime(_pFile->f_GetDescriptor(), FileTime); !Result)
			fg_RaiseFileCall(DVyrFunctionName, __LINE__, _pFile, Result);
		return NTime::fg_TimeFromFileTime(FileTime);
	}

	// Answers whether the path is of one of the kinds in _Kinds: a directory gives false when only
	// EExists_File is asked for. Whatever is neither a directory nor a file gives false too, and
	// library exceptions become false instead of reaching the caller.
	template <typename t_CStr>
	bool fg_Exists(t_CStr const &_Path, uint32_t _Kinds)
	{
		try
		{
			if (NPrivate::TCPathText<t_CStr>::fs_Length(_Path) == 0)
				return false;
			auto SystemPath = fg_SystemPath(_Path);
			switch (NPlatform::fg_PathKind(SystemPath.f_GetStr()))
			{
			case NPlatform::EPathKind_Directory:
				return (_Kinds & EExists_Directory) != 0;
			case NPlatform::EPathKind_File:
				return (_Kinds & EExists_File) != 0;
			default:
				return false;
			}
		}
		catch (NException::CExceptionBase const &)
		{
			return false; // the current directory could not be read: nothing relative to it can be found
		}
	}

	template bool fg_Exists<CMStr>(CMStr const &, uint32_t);
	template bool fg_Exists<CStrNonTracked>(CStrNonTracked const &, uint32_t);

	void fg_Rename(CMStr const &_Old, CMStr const &_New)
	{
		// Both names are made absolute first, so the message shows the full paths that the system
		// was given.
		CStr Old = fg_ToSystemPath(_Old);
		CStr New = fg_ToSystemPath(_New);
		if (NPlatform::CFileResult Result = NPlatform::fg_PathRename(Old.f_GetStr(), New.f_GetStr()); !Result)
			DVyrRaiseSystem(NStr::CStrTraits_CStr, Result, "{}, {}", Old, New);
	}

	void fg_DeleteDirectory(CStrNonTracked const &_Path)
	{
		CStrNonTracked Path = fg_ToSystemPath(_Path);
		if (NPlatform::CFileResult Result = NPlatform::fg_PathRemoveDirectory(Path.f_GetStr()); !Result)
			DVyrRaiseSystem(NStr::CStrTraits_CStrNonTracked, Result, "{}", Path);
	}

	// Tries to unlink first and turns to directory removal only after that has failed, so a plain
	// file costs a single system call.
	void fg_Delete(CStrNonTracked const &_Path)
	{
		CStrNonTracked Path = fg_ToSystemPath(_Path);
		NPlatform::CFileResult Result = NPlatform::fg_PathUnlink(Path.f_GetStr());
		if (Result)
			return;
		// The kind is checked as well because the error for unlinking a directory need not be
		// EISDIR. For a directory, the caller sees the outcome of the directory removal and not
		// the first error.
		if (Result.m_Error == EISDIR || NPlatform::fg_PathKind(Path.f_GetStr()) == NPlatform::EPathKind_Directory)
			return fg_DeleteDirectory(_Path);
		DVyrRaiseSystem(NStr::CStrTraits_CStrNonTracked, Result, "{}", Path);
	}

	// Creates the directory together with its missing parents, and does nothing when it is already
	// there. Levels made before a failure are not removed again.
	template <typename t_CStr>
	void fg_CreateDirectoryHelper(t_CStr const &_Path)
	{
		using CTraits = TMessageTraits<t_CStr>;
		auto SystemPath = fg_SystemPath(_Path);
		char const *pPath = SystemPath.f_GetStr();
		if (NPlatform::fg_PathKind(pPath) == NPlatform::EPathKind_Directory)
			return;
		// Every level from the first below the root, shortest first; a level that exists must be a directory.
		mint Length = SystemPath.f_GetLength();
		// A level ends at a slash or at the end of the text: "/a/b" gives "/a" at End 2 and "/a/b"
		// at End 4. Starting at 1 skips the leading slash, which would otherwise give an empty
		// level.
		for (mint End = 1; End <= Length; ++End)
		{
			if (End != Length && pPath[End] != '/')
				continue;
			decltype(SystemPath) Level = SystemPath.f_Left(End);
			NPlatform::EPathKind Kind = NPlatform::fg_PathKind(Level.f_GetStr());
			if (Kind == NPlatform::EPathKind_Directory)
				continue;
			// A level that exists as something else gets an EEXIST result without a system call.
			// The check below then finds no directory there and raises it.
			NPlatform::CFileResult Result = Kind == NPlatform::EPathKind_None ? NPlatform::fg_PathMakeDirectory(Level.f_GetStr())
																			  : NPlatform::CFileResult{EEXIST, "mkdir"};
			// Another process may have made it meanwhile.
			if (!Result && !(Result.m_Error == EEXIST && NPlatform::fg_PathKind(Level.f_GetStr()) == NPlatform::EPathKind_Directory))
			{
				auto Given = fg_PathAsGiven(_Path);
				DVyrRaiseSystem(CTraits, Result, "{}, {}", Level, Given);
			}
		}
	}

	template void fg_CreateDirectoryHelper<CMStr>(CMStr const &);
	template void fg_CreateDirectoryHelper<CStrNonTracked>(CStrNonTracked const &);

	namespace
	{
		// Runs a platform query that fills a buffer; the text is UTF-8.
		template <typename t_CTraits, typename t_FQuery>
		NStr::TCStr<t_CTraits> fg_QueryText(t_FQuery &&_fQuery, char const *_pFunction, uint32_t _Line)
		{
			char Buffer[4096 + 32];
			size_t Size = 0;
			NPlatform::CFileResult Result = _fQuery(Buffer, sizeof(Buffer), Size);
			// The query can succeed and still report a size larger than the buffer. That becomes
			// an error here, before Size is used as the length of the text in Buffer.
			if (Result && Size > sizeof(Buffer))
				Result = {ENAMETOOLONG, Result.m_pCall ? Result.m_pCall : "getcwd"};
			if (!Result)
			{
				CErrorText ErrorText(Result);
				fg_Raise<t_CTraits>(_pFunction, _Line, "Linux returned an error from {}: {}", Result.m_pCall, ErrorText.m_pText);
			}
			NStr::TCStr<t_CTraits> Text;
			mint Position = 0;
			Text.f_Append(Position, NStr::EStrEncoding_Utf, Buffer, mint(Size));
			Text.f_CommitLength(Position);
			return Text;
		}
	}

	CMStr fg_GetCurrentDirectory()
	{
		CStr Text = fg_QueryText<NStr::CStrTraits_CStr>(NPlatform::fg_GetCurrentDirectory, DVyrFunctionName, __LINE__);
		CMStr Result;
		Result = Text;
		return Result;
	}

	CWStrNonTracked fg_GetCurrentDirectoryNonTracked()
	{
		return NStr::fg_ToUtf16(fg_QueryText<NStr::CStrTraits_CStrNonTracked>(NPlatform::fg_GetCurrentDirectory, DVyrFunctionName, __LINE__));
	}

	// Builds a new string from the stored path on each call; the text is empty when the path could
	// not be determined.
	CStrNonTracked fg_GetExecutablePathNonTracked()
	{
		CExecutablePath const &Path = fg_ExecutablePath();
		CStrNonTracked Text;
		mint Position = 0;
		Text.f_Append(Position, NStr::EStrEncoding_Utf, Path.m_Text, mint(Path.m_Length));
		Text.f_CommitLength(Position);
		return Text;
	}

	CStrNonTracked fg_GetExecutableDirectoryNonTracked()
	{
		return fg_GetPathDirectory(fg_GetExecutablePathNonTracked());
	}

	CMStr fg_GetExecutablePath()
	{
		CExecutablePath const &Path = fg_ExecutablePath();
		CMStr Result;
		Result.f_AssignUtf8(Path.m_Text, mint(Path.m_Length));
		return Result;
	}

	CMStr fg_GetExecutableDirectory()
	{
		return fg_GetPathDirectory(fg_GetExecutablePath());
	}

	// Joins the user data folder and the program's name. If the folder or the name cannot be
	// obtained because of a library exception, the directory of the executable is returned
	// instead.
	CWStrNonTracked fg_GetUserDataDirectory()
	{
		try
		{
			CStrNonTracked Folder =
				fg_QueryText<NStr::CStrTraits_CStrNonTracked>(NPlatform::fg_GetUserDataDirectory, DVyrFunctionName, __LINE__);
			CStrNonTracked Name = fg_GetPathFileNoExt(fg_GetExecutablePathNonTracked());
			// Cuts the name at its last "_x", together with all that follows: "app_x64" becomes
			// "app" and "my_xml_x64" becomes "my_xml". A name without it stays whole.
			mint Suffix = NStr::fg_StrFindLast(Name.f_GetStr(), "_x");
			if (Suffix >= 0)
				Name = Name.f_Left(Suffix);
			CStrNonTracked Result = fg_MakeSystemAbsolute(Folder);
			Result += "/";
			Result += Name;
			return NStr::fg_ToUtf16(Result);
		}
		catch (NException::CExceptionBase const &)
		{
			return NStr::fg_ToUtf16(fg_GetExecutableDirectoryNonTracked());
		}
	}
}

namespace NVyr::NSys::NStr
{
	::NVyr::NStr::CWStr fg_ToSystemWideStr(::NVyr::NStr::CStr const &_Text)
	{
		::NVyr::NStr::CMStr Text;
		// The wide conversion used here belongs to CMStr, so the text is assigned to one first.
		Text = _Text;
		return Text.f_ConvertToWStr(true);
	}
}
