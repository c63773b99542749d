/*
 * Checks how tool arguments are decoded against the fields derived from a tool's JSON schema, and
 * the tool catalogue those schemas come from. FieldsOf turns a schema into fields, and DecodeArgs
 * applies them to the raw argument text, giving either complete values with defaults or a
 * validation error. The table test takes its schemas from the real Catalogue, so a schema change
 * there can alter the expected texts here. The remaining tests cover small hand-written schemas,
 * broken dumps, and the catalogue's order and titles.
 */
#include <gtest/gtest.h>

#include "mcpserver/args.h"
#include "mcpserver/server.h"

namespace orim::mcpserver {
namespace {

// ADD_FAILURE does not stop the test: an unknown tool is reported, then decoded with no fields, so
// its case will probably show a second mismatch.
std::vector<Field> FieldsFor(std::string_view tool) {
  for (const ToolEntry& t : Catalogue().main_chat) {
    if (t.name == tool) return FieldsOf(t.inputSchema).value();
  }
  ADD_FAILURE() << "no tool " << tool;
  return {};
}

// args is the raw text handed to DecodeArgs, which need not be an object or even be non-empty.
struct Case {
  std::string tool, args;
  std::string want;  // the decoded arguments as compact JSON, or the validation text
};

// Messages are compared whole, so wording, error order and the Python-style rendering of values
// (True, None, 'maybe', 100000.0) are all part of the contract.
TEST(DecodeArgs, Table) {
  // Some rows pin less obvious rules. Empty text counts as {}. A list sent as JSON text is
  // unpacked, and the text "null" for an optional agent becomes null. An alias of the wrong type
  // is dropped: context 5 leaves body "". Unknown names are reported without the missing ones:
  // {"q":...,"x":...} lacks question, yet gives just two extra_forbidden errors. A field taking a
  // list or a string reports both failed branches, so responsibilities [1,"x"] yields one error at
  // index 0 and one for str.
  const std::vector<Case> cases = {
      {"ask_owner", "{}",
       "1 validation error for ask_ownerArguments\nquestion\n  Field required [type=missing, input_value={}, "
       "input_type=dict]"},
      {"ask_owner", "", "1 validation error for ask_ownerArguments\nquestion\n  Field required [type=missing, "
                        "input_value={}, input_type=dict]"},
      {"ask_owner", R"({"question":"q","urgent":true})",
       "1 validation error for ask_ownerArguments\nurgent\n  Extra inputs are not permitted; the arguments are "
       "question, options [type=extra_forbidden, input_value=True, input_type=bool]"},
      {"list_groups", R"({"x":1})",
       "1 validation error for list_groupsArguments\nx\n  Extra inputs are not permitted; the arguments are  "
       "[type=extra_forbidden, input_value=1, input_type=int]"},
      {"ask_owner", "[1]",
       "1 validation error for ask_ownerArguments\n\n  Input should be a valid dictionary or instance of "
       "ask_ownerArguments [type=model_type, input_value=[1], input_type=list]"},
      {"ask_owner", R"({"question":"q"})", R"({"question":"q","options":[]})"},
      {"ask_owner", R"({"question":"q","options":"[\"a\",\"b\"]"})", R"({"question":"q","options":["a","b"]})"},
      // Aliases fold into body.
      {"file_decision", R"({"title":"t","body":"b\n\n","context":"c"})",
       R"({"title":"t","body":"b\n\nc","options":[],"recommendation":"","decision_key":""})"},
      {"file_decision", R"({"title":"t","context":"c"})",
       R"({"title":"t","body":"c","options":[],"recommendation":"","decision_key":""})"},
      {"file_decision", R"({"title":"t","context":5})",
       R"({"title":"t","body":"","options":[],"recommendation":"","decision_key":""})"},
      {"request_review", R"({"title":"t","text":"s"})", R"({"title":"t","summary":"s","files":[]})"},
      // Lenient booleans.
      {"list_agents", R"({"include_archived":"Yes"})", R"({"include_archived":true})"},
      {"list_agents", R"({"include_archived":"off"})", R"({"include_archived":false})"},
      {"list_agents", R"({"include_archived":1})", R"({"include_archived":true})"},
      {"list_agents", R"({"include_archived":0.0})", R"({"include_archived":false})"},
      {"list_agents", R"({"include_archived":"maybe"})",
       "1 validation error for list_agentsArguments\ninclude_archived\n  Input should be a valid boolean, unable to "
       "interpret input [type=bool_parsing, input_value='maybe', input_type=str]"},
      {"list_agents", R"({"include_archived":null})",
       "1 validation error for list_agentsArguments\ninclude_archived\n  Input should be a valid boolean "
       "[type=bool_type, input_value=None, input_type=NoneType]"},
      {"create_task", R"({"prompt":"p","agent":"null"})",
       R"({"prompt":"p","batch":false,"agent":null,"model":null})"},
      {"add_connector", R"({"name":"n","args":"[\"-y\",\"x\"]"})",
       R"({"name":"n","command":null,"url":null,"args":["-y","x"],"env":{},"headers":{},"sign_in":false,"note":""})"},
      {"add_connector", R"({"name":"n","args":5})",
       "1 validation error for add_connectorArguments\nargs\n  Input should be a valid list [type=list_type, "
       "input_value=5, input_type=int]"},
      {"add_connector", R"({"name":"n","env":{"A":"1","B":2}})",
       "1 validation error for add_connectorArguments\nenv.B\n  Input should be a valid string [type=string_type, "
       "input_value=2, input_type=int]"},
      {"draft_agent", R"({"name":"n","goal":"g","responsibilities":[1,"x"]})",
       "2 validation errors for draft_agentArguments\nresponsibilities.0\n  Input should be a valid string "
       "[type=string_type, input_value=1, input_type=int]\nresponsibilities.str\n  Input should be a valid string "
       "[type=string_type, input_value=[1, 'x'], input_type=list]"},
      {"draft_agent", R"({"name":"n","goal":"g","responsibilities":7})",
       "2 validation errors for draft_agentArguments\nresponsibilities.list[str]\n  Input should be a valid list "
       "[type=list_type, input_value=7, input_type=int]\nresponsibilities.str\n  Input should be a valid string "
       "[type=string_type, input_value=7, input_type=int]"},
      {"draft_agent", R"({"name":"n","goal":"g","responsibilities":["a"],"ask_first":"b"})",
       R"({"name":"n","goal":"g","responsibilities":["a"],"ask_first":"b"})"},
      // Quoting of texts in the repr.
      {"ask_owner", R"({"question":5,"options":["it's"]})",
       "1 validation error for ask_ownerArguments\nquestion\n  Input should be a valid string [type=string_type, "
       "input_value=5, input_type=int]"},
      {"ask_owner", R"({"question":"it's","x":"it's \"so\"\u0001"})",
       "1 validation error for ask_ownerArguments\nx\n  Extra inputs are not permitted; the arguments are question, "
       "options [type=extra_forbidden, input_value='it\\'s \"so\"\x01', input_type=str]"},
      {"ask_owner", R"({"q":"it's","x":1e5})",
       "2 validation errors for ask_ownerArguments\nq\n  Extra inputs are not permitted; the arguments are question, "
       "options [type=extra_forbidden, input_value=\"it's\", input_type=str]\nx\n  Extra inputs are not "
       "permitted; the arguments are question, options [type=extra_forbidden, input_value=100000.0, "
       "input_type=float]"},
      {"decide", R"({"state":{"a":[1]},"items":[{"t":1}]})",
       R"({"state":{"a":[1]},"questions":{},"instructions":null,"mode":null,"query":null,"items":[{"t":1}],"text":null})"},
      {"decide", R"({"questions":[]})",
       "1 validation error for decideArguments\nquestions\n  Input should be a valid dictionary [type=dict_type, "
       "input_value=[], input_type=list]"},
  };
  for (const Case& c : cases) {
    auto r = DecodeArgs(c.tool, FieldsFor(c.tool), c.args);
    // Marshalling the decoded values checks defaults and field order as well as the values sent,
    // since the JSON text must match exactly.
    std::string got = r ? json::Marshal(r->values()).value() : r.error().Message();
    EXPECT_EQ(got, c.want) << c.tool << " " << c.args;
  }
}

// Malformed JSON must not carry kErrValidation, so a caller can tell unreadable text from readable
// arguments that break the schema.
TEST(DecodeArgs, NotJSONIsTheReadersError) {
  auto r = DecodeArgs("ask_owner", FieldsFor("ask_owner"), "{nope");
  ASSERT_FALSE(r);
  EXPECT_FALSE(Is(r.error(), kErrValidation));
}

TEST(FieldsOf, Kinds) {
  // An unsupported type fails when the schema is read, before any arguments are seen, and the
  // message prints the schema as a Python dict.
  auto f = FieldsOf(json::ParseJSON(R"({"properties":{"n":{"type":"number"}}})").value());
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().Message(), "property n: unsupported schema {'type': 'number'}");
  // The non-string 4 in "required" is skipped without an error, and n stays required although it
  // has a default.
  auto g = FieldsOf(json::ParseJSON(R"({"properties":{"n":{"type":"integer","default":3}},"required":["n",4]})").value());
  ASSERT_TRUE(g);
  ASSERT_EQ(g->size(), 1u);
  EXPECT_EQ((*g)[0].kind, Kind::kInt);
  EXPECT_TRUE((*g)[0].required);
  // Integers may arrive as text with underscores between digits: "1_000" decodes to 1000.
  auto r = DecodeArgs("t", *g, R"({"n":"1_000"})");
  ASSERT_TRUE(r);
  EXPECT_EQ(json::Marshal(r->values()).value(), R"({"n":1000})");
  // A fraction is refused rather than rounded, and under a different error type than text that is
  // no number, as in the next case.
  r = DecodeArgs("t", *g, R"({"n":2.5})");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("int_from_float"), std::string::npos);
  r = DecodeArgs("t", *g, R"({"n":"x"})");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("int_parsing"), std::string::npos);
}

TEST(LoadDump, Refusals) {
  // rfind with position 0 is a prefix test; the rest of the message is left unchecked.
  EXPECT_EQ(LoadDump("{").error().Message().rfind("tools dump: ", 0), 0u);
  EXPECT_EQ(LoadDump(R"({"callers":{"main_chat":{"tools":[]}}})").error().Message(), "tools dump: no main_chat tools");
  // A dump without callers gives the same message as one whose main_chat list is empty.
  EXPECT_EQ(LoadDump("{}").error().Message(), "tools dump: no main_chat tools");
}

TEST(Catalogue, NineteenToolsInOrderWithTitles) {
  const Dump& d = Catalogue();
  // The order counts, not just the set: the loop compares by index, so adding or moving a tool
  // means editing this list at the same place.
  const std::vector<std::string> want = {"ask_owner",      "file_decision", "notify_owner",        "send_to_group",
                                         "list_groups",    "transcribe_media", "speak",            "create_task",
                                         "list_tasks",     "add_connector", "request_review",      "list_my_inbox",
                                         "withdraw_inbox_item", "list_agents", "agent_status",     "tell_agent",
                                         "draft_agent",    "inbox_summary", "decide"};
  // This must be an ASSERT, because the loop indexes main_chat by the length of want and would run
  // past the end of a shorter list.
  ASSERT_EQ(d.main_chat.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(d.main_chat[i].name, want[i]);
    // DecodeArgs receives the tool's name, not its title, yet its messages speak of
    // "ask_ownerArguments"; this keeps the titles in step with them.
    EXPECT_EQ(d.main_chat[i].inputSchema.Val("title").Str(), want[i] + "Arguments");
    EXPECT_FALSE(d.main_chat[i].description.empty());
    // FieldsFor calls value() on this result, so each schema has to be one that FieldsOf accepts.
    EXPECT_TRUE(FieldsOf(d.main_chat[i].inputSchema)) << want[i];
  }
  EXPECT_EQ(d.server_name, "agent");
  EXPECT_EQ(d.server_version, "");
  EXPECT_EQ(d.unknown_task, "unknown task");
}

}  // namespace
}  // namespace orim::mcpserver
