#pragma once
// Runs a test program in a process of its own and collects its output, its standard error and its end.
// Crash reports of the children land in a folder of this test run (VyrCrashDumpDir), never beside the tests.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <poll.h>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <string_view>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

struct CChildResult
{
	std::string m_Output;
	std::string m_Error;
	int m_Status = 0;
};

// Reads both pipes to their ends together: a child that fills one while the other is read would never end.
inline void fg_ReadBoth(int _Output, int _Error, std::string &o_Output, std::string &o_Error)
{
	pollfd Files[2] = {{_Output, POLLIN, 0}, {_Error, POLLIN, 0}};
	std::string *pTexts[2] = {&o_Output, &o_Error};
	char Buffer[4096];
	for (int nOpen = 2; nOpen > 0;)
	{
		if (poll(Files, 2, -1) < 0)
			continue;
		for (int i = 0; i < 2; ++i)
		{
			if (Files[i].fd < 0 || !Files[i].revents)
				continue;
			ssize_t n = read(Files[i].fd, Buffer, sizeof(Buffer));
			if (n > 0)
				pTexts[i]->append(Buffer, size_t(n));
			else if (n == 0 || errno != EINTR)
			{
				close(Files[i].fd);
				Files[i].fd = -1;
				--nOpen;
			}
		}
	}
}

// The crash folder of this test run, made once and removed with what the reports left in it at exit;
// death-test children inherit their parent's.
inline std::string const &fg_TestCrashFolder()
{
	static constexpr char mc_Prefix[] = "/tmp/vyr_crash_test.";
	struct CFolder
	{
		std::string m_Path;
		bool m_bOwned = false;
		CFolder()
		{
			char const *pInherited = getenv("VyrCrashDumpDir");
			if (pInherited && std::string_view(pInherited).starts_with(mc_Prefix))
			{
				m_Path = pInherited;
				return;
			}
			std::string Template = std::string(mc_Prefix) + "XXXXXX";
			m_bOwned = mkdtemp(Template.data()) != nullptr;
			m_Path = m_bOwned ? Template : "/tmp";
			setenv("VyrCrashDumpDir", m_Path.c_str(), 1);
		}
		~CFolder()
		{
			std::error_code Error;
			if (m_bOwned)
				std::filesystem::remove_all(m_Path, Error);
		}
	};
	static CFolder const s_Folder;
	return s_Folder.m_Path;
}

inline CChildResult fg_RunProgram(char const *_pProgram, std::vector<std::string> const &_Arguments)
{
	(void)fg_TestCrashFolder();
	int Output[2];
	int Error[2];
	EXPECT_EQ(pipe2(Output, O_CLOEXEC), 0);
	EXPECT_EQ(pipe2(Error, O_CLOEXEC), 0);
	posix_spawn_file_actions_t Actions;
	posix_spawn_file_actions_init(&Actions);
	posix_spawn_file_actions_adddup2(&Actions, Output[1], 1);
	posix_spawn_file_actions_adddup2(&Actions, Error[1], 2);
	std::vector<char *> Argv{const_cast<char *>(_pProgram)};
	for (auto const &Argument : _Arguments)
		Argv.push_back(const_cast<char *>(Argument.c_str()));
	Argv.push_back(nullptr);
	pid_t Child = -1;
	EXPECT_EQ(posix_spawn(&Child, _pProgram, &Actions, nullptr, Argv.data(), environ), 0);
	posix_spawn_file_actions_destroy(&Actions);
	close(Output[1]);
	close(Error[1]);
	CChildResult Result;
	fg_ReadBoth(Output[0], Error[0], Result.m_Output, Result.m_Error);
	EXPECT_EQ(waitpid(Child, &Result.m_Status, 0), Child);
	return Result;
}

// Sanitizer builds keep their own fault handlers: the crash reporter is not installed there.
inline constexpr bool fg_HasSanitizer()
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
	return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
	return true;
#else
	return false;
#endif
#else
	return false;
#endif
}

