#pragma once
// A stand-in streaming engine for the engine tests: a shell script packed as
// Moonlight.exe. Its state lives in files of its working directory, the engine folder:
//   paired          `list` succeeds only when it exists, printing the file `apps`;
//   list-failures   a count of `list` runs that still fail after pairing;
//   calls.log       one line per run: its arguments;
//   pair.args, stream.args   the arguments of the last `pair` and `stream`, one a line;
//   stream.reply    what `stream` read back after sending "hello <app>" to the TCP port
//                   of its address;
//   stream.datagram what came back after it sent the datagram "datagram" to the first
//                   UDP port (the address's port + 9);
//   pair.pid        the process id of the last `pair`.
// `pair` and `stream` show one window (the x11_window helper) when there is a display
// and run until it is asked to close; without a display they wait out 30 seconds. Once
// the window exists, pair.ready or stream.ready is there.
#include <string>
#include <vector>

#include "fixtures/paths.h"
#include "fixtures/zip_writer.h"

namespace tavrin::engine::testing {

inline std::string engine_stand_in_script() {
  const std::string window = (tavrin::testing::test_binary_dir() / "x11_window").string();
  return "#!/bin/bash\n"
         "echo \"$*\" >> calls.log\n"
         "show() { if [ -n \"$DISPLAY\" ]; then exec '" + window + "' --windows 1 --lifetime 30 --ready-file \"$1\"; fi;"
         " exec sleep 30; }\n"
         "case \"$1\" in\n"
         "  list)\n"
         "    [ -f paired ] || exit 3\n"
         "    if [ -f list-failures ]; then\n"
         "      n=$(cat list-failures)\n"
         "      if [ \"$n\" -gt 0 ]; then echo $((n - 1)) > list-failures; exit 4; fi\n"
         "    fi\n"
         "    [ -f apps ] && cat apps\n"
         "    exit 0 ;;\n"
         "  pair) printf '%s\\n' \"$@\" > pair.args; echo $$ > pair.pid; show pair.ready ;;\n"
         "  stream)\n"
         "    printf '%s\\n' \"$@\" > stream.args\n"
         "    port=${18##*:}\n"
         "    if exec 3<>/dev/tcp/127.0.0.1/$port; then printf 'hello %s' \"${19}\" >&3; read -r -t 5 -n 5 reply <&3;"
         " echo \"$reply\" > stream.reply; exec 3>&-; fi\n"
         "    if exec 4<>/dev/udp/127.0.0.1/$((port + 9)); then printf 'datagram' >&4;"
         " timeout 5 dd bs=2048 count=1 status=none <&4 > stream.datagram; exec 4>&-; fi\n"
         "    show stream.ready ;;\n"
         "esac\n"
         "exit 2\n";
}

inline std::string engine_stand_in_archive() {
  return tavrin::testing::make_zip({{"Moonlight.exe", engine_stand_in_script()}, {"portable.dat", ""}});
}

}  // namespace tavrin::engine::testing
