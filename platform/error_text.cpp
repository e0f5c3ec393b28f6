#include "platform/error_text.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <locale.h>

namespace NVyr::NPlatform
{
	namespace
	{
		constinit std::atomic<locale_t> g_UserLocale{locale_t(0)};
		// Looking a text up may allocate (translations) under the C library's lock; an allocator failing then
		// asks for a text again on this thread, which would wait on that lock for ever. The nested ask gets none.
		constinit thread_local bool t_bLookingUp __attribute__((tls_model("initial-exec"))) = false;
	}

	void fg_ErrorText_UseUserLocale() noexcept
	{
		if (g_UserLocale.load(std::memory_order_acquire))
			return;
		// Kept for the life of the process: the texts strerror_l gives belong to it.
		locale_t Locale = newlocale(LC_ALL_MASK, "", locale_t(0));
		if (!Locale)
			return;
		locale_t Expected = locale_t(0);
		if (!g_UserLocale.compare_exchange_strong(Expected, Locale, std::memory_order_acq_rel))
			freelocale(Locale);
	}

	void fg_ErrorText_ReleaseUserLocale() noexcept
	{
		if (locale_t Locale = g_UserLocale.exchange(locale_t(0), std::memory_order_acq_rel))
			freelocale(Locale);
	}

	bool fg_SystemErrorText(int _Error, char *_pBuffer, size_t _BufferSize) noexcept
	{
		if (_BufferSize == 0)
			return false;
		_pBuffer[0] = 0;
		// Values the system has no name for get "Unknown error N" (translated): that is no text.
		if (!strerrorname_np(_Error))
			return false;
		if (t_bLookingUp)
			return false;
		t_bLookingUp = true;
		char const *pText;
		if (locale_t Locale = g_UserLocale.load(std::memory_order_acquire))
			pText = strerror_l(_Error, Locale);
		else
			pText = strerror_r(_Error, _pBuffer, _BufferSize); // GNU form: a static text or the buffer
		t_bLookingUp = false;
		if (!pText)
			return false;
		if (pText != _pBuffer)
			std::snprintf(_pBuffer, _BufferSize, "%s", pText);
		return true;
	}

	char const *fg_ErrorText(int _Error, char *_pBuffer, size_t _BufferSize) noexcept
	{
		if (_BufferSize != 0 && !fg_SystemErrorText(_Error, _pBuffer, _BufferSize))
			std::snprintf(_pBuffer, _BufferSize, "0x%08x", unsigned(_Error));
		return _pBuffer;
	}
}
