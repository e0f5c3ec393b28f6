// qvz_test_server: stands in for the project-management server on loopback, for the stress tester and
// the SDK's tests. Runs in the foreground until SIGINT or SIGTERM; console commands come on standard input.

#include "test_server/server.h"
#include "test_server/store.h"

#include "vyr/exception/exception.h"
#include "vyr/format/format.h"
#include "vyr/ptr/unique_pointer.h"
#include "vyr/str/parse_int.h"
#include "vyr/str/str_ops.h"
#include "vyr/str/utf8.h"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <unistd.h>

using namespace NVyr;
using namespace NVyr::NTestServer;

namespace
{
	// The help is in two parts because main prints the console commands between them.
	char const mc_Help[] = "Usage: qvz_test_server (--data FILE | --memory) [options]\n"
						   "Stands in for the project-management server on loopback.\n"
						   "\n"
						   "  --data FILE          keep the data in this SQLite file (made when missing)\n"
						   "  --memory             keep the data in memory for this run only\n"
						   "  --address ADDRESS    IPv4 address to listen on (default 127.0.0.1)\n"
						   "  --port PORT          port to listen on (default 50256; 0: any free port)\n"
						   "  --database NAME      make sure this database exists (repeatable)\n"
						   "  --pwhash-ops N       password hash passes for new users (default 1)\n"
						   "  --pwhash-mem-kib N   password hash memory in KiB for new users (default 8)\n"
						   "  --receive-budget-mib N  received bytes all connections together may hold\n"
						   "                       unserved, in MiB (default 256); past it the connection\n"
						   "                       whose unfinished frame began longest ago is closed, with\n"
						   "                       a line on standard error (never one whose whole calls\n"
						   "                       wait for their turn)\n"
						   "  --send-budget-mib N  replies all connections together may hold that their\n"
						   "                       peers have not taken, queued or in the sockets, in MiB\n"
						   "                       (default 256); past it the connection whose oldest\n"
						   "                       unread reply was sent longest ago is closed, with a\n"
						   "                       line on standard error\n"
						   "  --help               print this text\n"
						   "\n"
						   "Numbers are whole: decimal, or 0x, 0b, 0o for hexadecimal, binary, octal.\n"
						   "Prints one line when it listens. Commands on standard input, one a line of UTF-8\n"
						   "of at most 4095 bytes (a longer line is refused whole):\n";
	char const mc_HelpEnd[] = "Stops on SIGINT or SIGTERM with every change committed. Lines on standard error\n"
							  "never hold the server up: what it does not take at once is counted and said\n"
							  "later, and closures for a budget are shown at most 3 a second, the rest counted.\n"
							  "Nor do answers on standard output: they wait, in order, and while 64 KiB of\n"
							  "them wait the console is not read. It names its open-file limit at start (it\n"
							  "raises the soft one to the hard one); out of descriptors a line names the\n"
							  "limit and the counts, at once and then at most every 20 s.\n";

	// One line on standard error, "qvz_test_server: " first; the exit status of a usage error.
	int fg_Fail(char const *_pText)
	{
		std::fprintf(stderr, "qvz_test_server: %s\n", _pText);
		return 2;
	}

	// Fills the placeholders of _pFormat in the order of the arguments and passes the line to
	// fg_Fail, so callers can return its result as the exit status.
	template <typename... t_CArgs>
	int fg_FailFormat(char const *_pFormat, t_CArgs const &..._Args)
	{
		NStr::TCFormat<NStr::CStrTraits_CStr> Format(_pFormat);
		(Format.f_AddArg(_Args), ...);
		return fg_Fail(Format.f_GetStr().f_GetStr());
	}

	// A whole number from _Min to _Max in _pValue, else the line that says what is wrong with it.
	bool fg_Number(char const *_pOption, char const *_pValue, int64_t _Min, int64_t _Max, uint64_t &_oValue, int &_oStatus)
	{
		int64_t Value = 0;
		// _oValue is written only on success and _oStatus only on failure, so a caller's default
		// survives a refused value. The out-of-range case leaves the switch for the message below
		// it.
		switch (NStr::fg_ParseIntWhole(_pValue, _Min, _Max, Value))
		{
		case NStr::EParseInt::mc_Value:
			_oValue = uint64_t(Value);
			return true;
		case NStr::EParseInt::mc_NoNumber:
			_oStatus = fg_FailFormat("{} {}: not a whole number; see --help", _pOption, _pValue);
			return false;
		case NStr::EParseInt::mc_OutOfRange:
			break;
		}
		_oStatus = fg_FailFormat("{} {}: out of range, {} to {}", _pOption, _pValue, _Min, _Max);
		return false;
	}
}

// Reads the options, prepares limits and signals, opens the store, adds the databases, then runs
// the server until it is told to stop. Failures that are caught here print one line and return 2;
// --help and a normal end return 0.
int main(int _nArgs, char **_ppArgs)
{
	// Stays null until --data or --memory is seen, which is how a missing choice is noticed after
	// the loop. When both are given, the later one wins.
	char const *pData = nullptr;
	char const *pAddress = "127.0.0.1";
	uint64_t Port = 50256;
	size_t ReceiveBudget = CServer::mc_DefaultReceiveBudget;
	size_t SendBudget = CServer::mc_DefaultSendBudget;
	CPasswordCost Cost;
	// These point into the argument array, which lives as long as main, so the text needs no copy.
	NContainer::TCVector<char const *> Databases;
	for (int i = 1; i < _nArgs; ++i)
	{
		char const *pArg = _ppArgs[i];
		// Acts as soon as it is reached: a wrong option before it is still reported first, and
		// options after it are not looked at.
		if (std::strcmp(pArg, "--help") == 0)
		{
			std::fputs(mc_Help, stdout);
			// Taken from the command table, so a command added there appears in the help without a
			// change here.
			for (CConsoleCommand const &Command : mc_ConsoleCommands)
				std::printf("  %-33s %s\n", Command.m_pWords, Command.m_pWhat);
			std::fputs(mc_HelpEnd, stdout);
			return 0;
		}
		if (std::strcmp(pArg, "--memory") == 0)
		{
			// SQLite's own name for a database that lives in memory and goes with its connection.
			pData = ":memory:";
			continue;
		}
		// Names are checked before the value is looked for, so an unknown last option is called
		// unknown rather than lacking a value.
		bool const bKnown = std::strcmp(pArg, "--data") == 0 || std::strcmp(pArg, "--address") == 0 || std::strcmp(pArg, "--port") == 0
			|| std::strcmp(pArg, "--database") == 0 || std::strcmp(pArg, "--pwhash-ops") == 0 || std::strcmp(pArg, "--pwhash-mem-kib") == 0
			|| std::strcmp(pArg, "--receive-budget-mib") == 0 || std::strcmp(pArg, "--send-budget-mib") == 0;
		if (!bKnown)
			return fg_FailFormat("unknown option {}; see --help", pArg);
		if (i + 1 >= _nArgs)
			return fg_FailFormat("{} lacks its value; see --help", pArg);
		// The next argument is the value whatever it looks like: "--data --memory" names a file
		// "--memory". The increment keeps the loop from reading it again as an option.
		char const *pValue = _ppArgs[++i];
		uint64_t Number = 0;
		int Status = 0;
		if (std::strcmp(pArg, "--data") == 0)
		{
			if (!pValue[0])
				return fg_Fail("--data: the file name is empty");
			pData = pValue;
		}
		else if (std::strcmp(pArg, "--address") == 0)
			pAddress = pValue;
		else if (std::strcmp(pArg, "--port") == 0)
		{
			// Goes straight into Port, as the range makes the later cast to 32 bits lossless.
			if (!fg_Number(pArg, pValue, 0, 65535, Port, Status))
				return Status;
		}
		else if (std::strcmp(pArg, "--database") == 0)
		{
			if (!pValue[0])
				return fg_Fail("--database: the name is empty");
			if (!NStr::fg_IsWellFormedUtf8(pValue, std::strlen(pValue)))
				return fg_Fail("--database: the name is not UTF-8 text");
			// Only collected here, since the store is not open until all options have been read.
			Databases.f_InsertLast(pValue);
		}
		else if (std::strcmp(pArg, "--pwhash-ops") == 0)
		{
			if (!fg_Number(pArg, pValue, 1, 64, Number, Status))
				return Status;
			Cost.m_Ops = Number;
		}
		else if (std::strcmp(pArg, "--receive-budget-mib") == 0)
		{
			// At least room for two of the largest frames; at most 1 TiB.
			if (!fg_Number(pArg, pValue, CServer::mc_MinReceiveBudgetMiB, 1 << 20, Number, Status))
				return Status;
			// MiB to bytes: 256 becomes 268435456. The upper limit gives 2 to the power of 40,
			// which needs a 64-bit size_t.
			ReceiveBudget = size_t(Number) << 20;
		}
		else if (std::strcmp(pArg, "--send-budget-mib") == 0)
		{
			// At least room for two connections at their queue's limit; at most 1 TiB.
			if (!fg_Number(pArg, pValue, CServer::mc_MinSendBudgetMiB, 1 << 20, Number, Status))
				return Status;
			SendBudget = size_t(Number) << 20;
		}
		else
		{
			// Only --pwhash-mem-kib is left here, because bKnown has turned other names away. An
			// option added to bKnown needs its own branch above, or its value would be taken as
			// hash memory. The largest value, 4194304 KiB, is 4 GiB.
			if (!fg_Number(pArg, pValue, 8, 4u << 20, Number, Status))
				return Status;
			Cost.m_MemoryBytes = size_t(Number) * 1024;
		}
	}
	if (!pData)
		return fg_Fail("name a data file with --data FILE, or use --memory; see --help");

	// As many sessions as the process may hold descriptors.
	rlimit Limit;
	// An unprivileged process may raise its soft limit up to the hard one. If that fails the
	// server still starts, with the limit it has.
	if (getrlimit(RLIMIT_NOFILE, &Limit) == 0 && Limit.rlim_cur < Limit.rlim_max)
	{
		Limit.rlim_cur = Limit.rlim_max;
		setrlimit(RLIMIT_NOFILE, &Limit);
	}
	sigset_t Stop;
	sigemptyset(&Stop);
	sigaddset(&Stop, SIGINT);
	sigaddset(&Stop, SIGTERM);
	// The signals must be blocked for signalfd to deliver them; otherwise their default action
	// would end the process at once. Blocking before the store and the server exist also means
	// that threads started later inherit the mask, and that a signal during start-up stays pending
	// until StopFd is read.
	sigprocmask(SIG_BLOCK, &Stop, nullptr);
	// Writing to a socket or pipe whose reader has gone then fails with EPIPE instead of killing
	// the process.
	std::signal(SIGPIPE, SIG_IGN);
	int StopFd = signalfd(-1, &Stop, SFD_CLOEXEC | SFD_NONBLOCK);
	if (StopFd < 0)
		return fg_Fail("signalfd failed");

	// Declared outside the block that holds the server, so the store is destroyed after the server
	// that uses it, also when an exception unwinds.
	NPtr::TCUniquePointer<CStore> pStore;
	try
	{
		pStore = NPtr::fg_MakeUnique<CStore>(pData, Cost);
	}
	catch (NException::CExceptionBase const &_Exception)
	{
		return fg_FailFormat("cannot open the data file {}: {}", pData, _Exception.f_GetMessageText());
	}
	try
	{
		CStore &Store = *pStore;
		for (char const *pName : Databases)
		{
			NStr::CWStr Name;
			Name.f_AppendUtf8(pName);
			// The CText holds a pointer into Name, so Name has to live through the call.
			Store.f_AddDatabase(CText{Name.f_GetStr(), uint32_t(Name.f_GetLength())});
		}
		NPtr::TCUniquePointer<CServer> pServer;
		// A try of its own, so that a failed construction is reported with the address and port;
		// what f_AddDatabase or f_Run throws goes to the outer handler.
		try
		{
			pServer = NPtr::fg_MakeUnique<CServer>(Store, pAddress, uint32_t(Port), ReceiveBudget, SendBudget, STDERR_FILENO);
		}
		catch (NException::CExceptionBase const &_Exception)
		{
			return fg_FailFormat("cannot listen on {}:{}: {}", pAddress, Port, _Exception.f_GetMessageText());
		}
		NStr::TCFormat<NStr::CStrTraits_CStr> Format("Listening on {}:{}\n");
		// Asked of the server rather than taken from Port: with --port 0 the system picks the
		// number, and this line is where the user learns it.
		uint32_t ListenPort = pServer->f_GetPort();
		NStr::CStr Line = Format.f_AddArg(pAddress).f_AddArg(ListenPort).f_GetStr();
		std::fwrite(Line.f_GetStr(), 1, size_t(Line.f_GetLength()), stdout);
		// Standard output is fully buffered when it is a pipe, so without the flush a program
		// waiting for this line might not see it while the server runs.
		std::fflush(stdout);
		pServer->f_Run(StopFd, STDIN_FILENO, STDOUT_FILENO);
	}
	catch (NException::CExceptionBase const &_Exception)
	{
		return fg_Fail(_Exception.f_GetMessageText());
	}
	// The server is already gone here, as its pointer ended with the try block, so nothing of it
	// still uses the descriptor.
	close(StopFd);
	return 0;
}
