// The command line itself: usage, vexa call, vexa health.
#include "tests/system/cli_program.h"

namespace vexa::test {
namespace {

class Command : public CliTest {};

TEST_F(Command, Help_ShowsCommandsExamplesAndExitCodes) {
  const auto result = Run({"--help"});
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_THAT(result.output, AllOf(HasSubstr("login"), HasSubstr("guest"), HasSubstr("Examples:"),
                                   HasSubstr("Exit codes:"), HasSubstr("--insecure-http")));
  EXPECT_THAT(result.errors, IsEmpty());
  EXPECT_THAT(Run({"call", "--help"}).output, HasSubstr("Examples:"));
}

TEST_F(Command, Version_IsPrinted) {
  const auto result = Run({"--version"});
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_THAT(result.output, StartsWith("vexa "));
}

TEST_F(Command, Usage_Invalid_IsUsageError) {
  const std::vector<std::vector<std::string>> rows = {
      {},
      {"nonsense"},
      {"guest"},
      {"guest", "get"},
      {"guest", "get", "a", "b"},
      {"whoami", "--nonsense"},
      {"whoami", "--timeout", "0"},
      {"whoami", "--timeout", "x"},
      {"whoami", "--server", "http://127.0.0.1:1", "--socket", "/x"},
      {"whoami", "--server", "ftp://127.0.0.1"},
      {"whoami", "--server", "http://user:secret@127.0.0.1"},
      {"whoami", "--server", "http://127.0.0.1:1?x"},
      {"whoami", "--server", "http://127.0.0.1:99999"},
      {"whoami", "--server", "http://127.0.0.1\r\nX: y"},
      {"call", "A"},
      {"call", "../x", "get"},
      {"call", "A", ".."},
      {"call", "A", "m?x"},
      {"call", "A", "m", "not json"},
      {"call", "A", "m", "[]"},
      {"call", "A", "m", "{\"a\":1,\"a\":2}"},
      {"call", "A", "m", "-"},
      {"\x1b[31m"},
  };
  for (const auto& arguments : rows) {
    const auto result = Run(arguments);
    EXPECT_EQ(result.exit_code, 2) << ::testing::PrintToString(arguments) << result.errors;
    EXPECT_THAT(result.output, IsEmpty()) << ::testing::PrintToString(arguments);
    EXPECT_THAT(result.errors, AllOf(StartsWith("vexa: "), Not(HasSubstr("secret")), Not(HasSubstr("\x1b"))))
        << ::testing::PrintToString(arguments);
  }
}

TEST_F(Command, Usage_Invalid_ReportsTheErrorTheNearestWordAndTheHelpCommand) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> rows = {
      {{}, "'vexa' needs a command\nTry 'vexa --help'.\n"},
      {{"--json"}, "'vexa' needs a command\nTry 'vexa --help'.\n"},
      {{"helth"}, "There is no command 'vexa helth'; did you mean 'vexa health'?\n'vexa --help' lists the commands.\n"},
      {{"gest", "list"},
       "There is no command 'vexa gest'; did you mean 'vexa guest'?\n'vexa --help' lists the commands.\n"},
      // Without its group.
      {{"start", "web-1"},
       "There is no command 'vexa start'; did you mean 'vexa guest start'?\n'vexa --help' lists the commands.\n"},
      {{"xyzzy"}, "There is no command 'vexa xyzzy'\n'vexa --help' lists the commands.\n"},
      {{"guest"}, "'vexa guest' needs a command\nTry 'vexa guest --help'.\n"},
      {{"guest", "strat", "web"},
       "There is no command 'vexa guest strat'; did you mean 'vexa guest start'?\n"
       "'vexa guest --help' lists the commands.\n"},
      {{"guest", "--fast"}, "There is no option '--fast' of 'vexa guest'\n'vexa guest --help' lists the options.\n"},
      {{"guest", "list", "--jsn"},
       "There is no option '--jsn' of 'vexa guest list'; did you mean '--json'?\n"
       "'vexa guest list --help' lists the options.\n"},
      {{"--sockt=/x", "health"},
       "There is no option '--sockt' of 'vexa health'; did you mean '--socket'?\n"
       "'vexa health --help' lists the options.\n"},
      // None of three letters is like another one of three.
      {{"network", "remove", "lan", "--yes"},
       "There is no option '--yes' of 'vexa network remove'\n'vexa network remove --help' lists the options.\n"},
      // The unknown option is named rather than the one that is missing because of it.
      {{"host", "forget", "--machine-of"},
       "There is no option '--machine-of' of 'vexa host forget'; did you mean '--machine-is-off'?\n"
       "'vexa host forget --help' lists the options.\n"},
      {{"host", "edit", "nas-1", "--placement", "offf"},
       "'offf' is not a value of --placement; did you mean 'off'? Use on or off\nTry 'vexa host edit --help'.\n"},
      {{"guest", "create", "web", "--os", "linx"},
       "'linx' is not a value of --os; did you mean 'linux'? Use linux, windows or other\n"
       "Try 'vexa guest create --help'.\n"},
      {{"network", "add", "lan", "--kind", "x\x1b"},
       "'x\\x1b' is not a value of --kind. Use bridge, nat, isolated, vlan or macvtap\n"
       "Try 'vexa network add --help'.\n"},
      {{"guest", "get", "a", "b"}, "'vexa guest get' does not take the argument 'b'\nTry 'vexa guest get --help'.\n"},
      {{"guest", "create"}, "GUEST is required\nTry 'vexa guest create --help'.\n"},
      {{"\x1b[31m"}, "There is no command 'vexa \\x1b[31m'\n'vexa --help' lists the commands.\n"},
  };
  for (const auto& [arguments, sentence] : rows) EXPECT_EQ(Run(arguments).errors, "vexa: " + sentence);
}

TEST_F(Command, Call_SendsParametersUnchangedAndPrintsData) {
  const ScriptedServer server({HttpReplyOf(200, R"({"success":true,"data":[1,2.5,"x"]})")});
  const std::string parameters = "{ \"big\": 12345678901234567890, \"t\": \"\\u00e9\" }";
  for (const bool by_stdin : {false, true}) {
    const auto result = Run({"call", "--server", server.url(), "VEXA.Core.Test", "do_it", by_stdin ? "-" : parameters,
                             "--api-version", "2"},
                            by_stdin ? parameters : "");
    EXPECT_EQ(result.exit_code, 0) << result.errors;
    EXPECT_EQ(result.output, "[\n  1,\n  2.5,\n  \"x\"\n]\n");
  }
  ASSERT_THAT(server.requests(), SizeIs(2));
  for (const auto& request : server.requests()) {
    EXPECT_THAT(request, AllOf(StartsWith("POST /webapi/VEXA.Core.Test/do_it?version=2 HTTP/1.1\r\n"),
                               EndsWith("\r\n\r\n" + parameters)));
  }
}

TEST_F(Command, Call_NoParameters_SendsEmptyObject) {
  const ScriptedServer server({HttpReplyOf(200, R"({"success":true,"data":{}})")}, folder_.File("vexad.sock"));
  EXPECT_EQ(Run({"call", "VEXA.Core.Session", "info"}).output, "{}\n");
  EXPECT_EQ(Run({"call", "VEXA.Core.Session", "info", "{}"}).exit_code, 0);
  ASSERT_THAT(server.requests(), SizeIs(2));
  for (const auto& request : server.requests()) EXPECT_THAT(request, EndsWith("\r\n\r\n{}"));
}

TEST_F(Command, Call_PlainHttpToOtherHost_IsRefused) {
  EXPECT_EQ(Run({"call", "--server", "http://192.0.2.1", "VEXA.Core.Session", "login", "{}"}).exit_code, 2);
}

TEST_F(Command, Health_ShowsServerHealth) {
  const ScriptedServer good({HttpReplyOf(200, R"({"store":"ready\u001b","n":1})")});
  SaveLogin(good.url());
  const auto result = Run({"health"});
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_THAT(result.output, AllOf(HasSubstr("Health  good (HTTP 200)"), HasSubstr("store   ready\\x1b")));
  ASSERT_THAT(good.requests(), SizeIs(1));
  EXPECT_THAT(good.requests()[0], AllOf(StartsWith("GET /healthz HTTP/1.1\r\n"), Not(HasSubstr("Authorization"))));

  const ScriptedServer bad({HttpReplyOf(503, "not now", "text/plain")});
  EXPECT_EQ(Run({"health", "--server", bad.url()}).exit_code, 1);
  EXPECT_EQ(Run({"health", "--server", "http://127.0.0.1:1"}).exit_code, 3);
}

}  // namespace
}  // namespace vexa::test
