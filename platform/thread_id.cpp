#include "platform/thread_id.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace NVyr::NPlatform::NPrivate
{
	constinit thread_local uint32_t t_CachedThreadId __attribute__((tls_model("initial-exec"))) = 0;

	uint32_t fg_FetchThreadId() noexcept
	{
		uint32_t Id = uint32_t(syscall(SYS_gettid));
		t_CachedThreadId = Id;
		return Id;
	}

	namespace
	{
		// The forking thread keeps running in the child under a new id; the parent's id may be reused
		// there by a later thread, so the cached one must not survive.
		void fg_ForgetThreadIdInChild() noexcept { t_CachedThreadId = 0; }

		[[maybe_unused]] int const g_AtForkRegistered = pthread_atfork(nullptr, nullptr, fg_ForgetThreadIdInChild);
	}
}
