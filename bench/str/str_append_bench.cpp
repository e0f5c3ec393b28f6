// Building a log line by the position protocol (pieces appended at a running position, one commit),
// beside std::string appends: literal pieces, a fill, and a UTF-8 argument that raises the line to UTF-8.

#include "vyr/str/str.h"

#include <benchmark/benchmark.h>

#include <string>

using namespace NVyr;
using namespace NVyr::NStr;

namespace
{
	char const mc_Time[] = "12:34:56.789: ";
	char const mc_Client[] = "Client SDK_StressUser_";
	char const mc_Name[] = "Zo\xC3\xAB"; // UTF-8
	char const mc_Tail[] = " connected to the server";

	void BM_Vyr_LogLine(benchmark::State &_State)
	{
		for (auto _ : _State)
		{
			CStr Line;
			mint Position = 0;
			Line.f_Append(Position, EStrEncoding_CodePoint, mc_Time, sizeof(mc_Time) - 1);
			Line.f_Append(Position, EStrEncoding_CodePoint, mc_Client, sizeof(mc_Client) - 1);
			Position = Line.f_AppendFill(Position, '0', 3);
			Line.f_Append(Position, EStrEncoding_Utf, mc_Name, sizeof(mc_Name) - 1);
			Line.f_Append(Position, EStrEncoding_CodePoint, mc_Tail, sizeof(mc_Tail) - 1);
			Line.f_CommitLength(Position);
			benchmark::DoNotOptimize(Line.f_GetStr());
		}
	}

	void BM_StdString_LogLine(benchmark::State &_State)
	{
		for (auto _ : _State)
		{
			std::string Line;
			Line.append(mc_Time, sizeof(mc_Time) - 1);
			Line.append(mc_Client, sizeof(mc_Client) - 1);
			Line.append(3, '0');
			Line.append(mc_Name, sizeof(mc_Name) - 1);
			Line.append(mc_Tail, sizeof(mc_Tail) - 1);
			benchmark::DoNotOptimize(Line.data());
		}
	}

	// Appending short pieces to one long-lived string: the reserve fast path and the commit.
	void BM_Vyr_AppendPieces(benchmark::State &_State)
	{
		CStr Text;
		for (auto _ : _State)
		{
			Text += "piece ";
			if (Text.f_GetLength() > 4096)
				Text.f_Clear();
		}
	}

	void BM_StdString_AppendPieces(benchmark::State &_State)
	{
		std::string Text;
		for (auto _ : _State)
		{
			Text += "piece ";
			if (Text.size() > 4096)
				Text.clear(), Text.shrink_to_fit();
		}
	}
}

BENCHMARK(BM_Vyr_LogLine);
BENCHMARK(BM_StdString_LogLine);
BENCHMARK(BM_Vyr_AppendPieces);
BENCHMARK(BM_StdString_AppendPieces);
