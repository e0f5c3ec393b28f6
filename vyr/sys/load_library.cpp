/*
 * Loads a shared object between saving and restoring the crash signal actions, and calls its
 * announcement export if it has one.
 */
#include "vyr/sys/load_library.h"

#include "platform/library.h"
#include "platform/process.h"

#include <cstdint>

namespace NVyr::NSys
{
	void *fg_LoadLibrary(::NVyr::NStr::CStrNonTracked const &_Path)
	{
		::NVyr::NStr::CStrNonTracked Path = _Path;
		if (Path.f_GetEncoding() == ::NVyr::NStr::EStrEncoding_System || Path.f_GetEncoding() == ::NVyr::NStr::EStrEncoding_CodePoint)
			Path.f_ConvertToUtf8(::NVyr::NStr::EStrEncoding_Utf);
		NPlatform::CCrashSignalActions Saved;
		Saved.f_Save();
		void *pLibrary;
		{
			// The inner block ends this scope before the announcement, which therefore runs
			// outside it.
			NPlatform::CLoaderLockScope LoaderLock; // the object's constructors run inside the load
			pLibrary = NPlatform::fg_LoadLibrary(Path.f_IsEmpty() ? nullptr : Path.f_GetStr());
		}
		if (pLibrary)
		{
			using FAnnounce = int64_t (*)();
			if (auto fLoaded = reinterpret_cast<FAnnounce>(NPlatform::fg_GetLibraryFunction(pLibrary, "VyrLoadLibraryExternal")))
				fLoaded();
		}
		// Comes after the announcement so that handlers replaced during that call are put back
		// too.
		Saved.f_Restore();
		return pLibrary;
	}
}
