// How model-file bytes parse into the generated schema classes: the guarantees the loader relies
// on (empty files, unknown fields, packed and unpacked numbers, open enums, UTF-8 checking, the
// nesting limit, malformed input). Encodings are written by hand so each test controls the form.

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/stubs/logging.h>
#include <google/protobuf/util/message_differencer.h>
#include <google/protobuf/wire_format_lite.h>
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "proto/zyvo.pb.h"

namespace schema_parse_test {
namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::internal::WireFormatLite;
using google::protobuf::io::CodedOutputStream;
using google::protobuf::io::StringOutputStream;
using google::protobuf::util::MessageDifferencer;
using WireType = WireFormatLite::WireType;

// Builds protocol-buffer records one by one, in exactly the order and form written.
class Wire {
 public:
  // The tag is the field number shifted left by three, with the wire type in the low bits, so
  // varint(11, 3) writes the two bytes 0x58 0x03. The value is taken as 64 bits: a negative number
  // must arrive sign-extended, as varint_of gives it.
  Wire& varint(int number, uint64_t value) {
    return write([&](CodedOutputStream& out) {
      out.WriteTag(WireFormatLite::MakeTag(number, WireFormatLite::WIRETYPE_VARINT));
      out.WriteVarint64(value);
    });
  }
  Wire& fixed32(int number, uint32_t bits) {
    return write([&](CodedOutputStream& out) {
      out.WriteTag(WireFormatLite::MakeTag(number, WireFormatLite::WIRETYPE_FIXED32));
      out.WriteLittleEndian32(bits);
    });
  }
  Wire& fixed64(int number, uint64_t bits) {
    return write([&](CodedOutputStream& out) {
      out.WriteTag(WireFormatLite::MakeTag(number, WireFormatLite::WIRETYPE_FIXED64));
      out.WriteLittleEndian64(bits);
    });
  }
  // A length-delimited record: a string, bytes, a nested message or a packed list.
  Wire& bytes(int number, std::string_view payload) {
    return write([&](CodedOutputStream& out) {
      out.WriteTag(WireFormatLite::MakeTag(number, WireFormatLite::WIRETYPE_LENGTH_DELIMITED));
      out.WriteVarint32(static_cast<uint32_t>(payload.size()));
      out.WriteRaw(payload.data(), static_cast<int>(payload.size()));
    });
  }
  // Reads the nested builder once, at the call; records added to it later do not reach this
  // message. An empty builder still gives a record, a tag with length 0.
  Wire& message(int number, const Wire& nested) { return bytes(number, nested.str()); }
  // One element without tag, as it stands inside a packed list.
  Wire& element(WireType type, uint64_t value) {
    // The three tests exclude each other, so one element is one write. A type other than these
    // three writes nothing, which would leave a list one element short.
    return write([&](CodedOutputStream& out) {
      if (type == WireFormatLite::WIRETYPE_VARINT) out.WriteVarint64(value);
      if (type == WireFormatLite::WIRETYPE_FIXED32)
        out.WriteLittleEndian32(static_cast<uint32_t>(value));
      if (type == WireFormatLite::WIRETYPE_FIXED64) out.WriteLittleEndian64(value);
    });
  }
  Wire& tagged(int number, WireType type, uint64_t value) {
    return write(
               [&](CodedOutputStream& out) { out.WriteTag(WireFormatLite::MakeTag(number, type)); })
        .element(type, value);
  }

  const std::string& str() const { return out_; }

 private:
  template <typename F>
  Wire& write(F&& f) {
    // Both streams live for one call only. The string stream may grow out_ beyond what is written;
    // the coded stream, declared second and so destroyed first, hands the unused tail back. out_
    // therefore has its true size only after write returns, and f must not read it.
    StringOutputStream stream(&out_);
    CodedOutputStream coded(&stream);
    f(coded);
    return *this;
  }

  // Grows with each write and is never cleared, so a builder serves for one message body. str()
  // hands out a reference to it, valid while the builder lives.
  std::string out_;
};

// Sign extension to 64 bits is how the format writes negative int32, int64 and enum numbers: -1
// becomes 2^64 - 1 and takes ten bytes as a varint.
uint64_t varint_of(int64_t value) { return static_cast<uint64_t>(value); }
// The 32-bit pattern is widened to fit the common element type of the tests; Wire::element narrows
// it back without loss. 1.5f gives 0x3FC00000.
uint64_t bits_of(float value) { return std::bit_cast<uint32_t>(value); }
uint64_t bits_of(double value) { return std::bit_cast<uint64_t>(value); }

// ParseFromArray clears the message first and returns false when the input proves malformed. The
// explicit size is what lets the encodings hold zero bytes.
bool parses(Message& message, const std::string& bytes) {
  return message.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()));
}

TEST(SchemaParse, EmptyBufferIsAnEmptyRoot) {
  // A null pointer and a pointer to an empty string both stand for zero bytes. The cast gives the
  // two list elements one type, without which the type of the braced list could not be deduced.
  for (const char* data : {static_cast<const char*>(nullptr), ""}) {
    zyvo::ZYVOModel model;
    ASSERT_TRUE(model.ParseFromArray(data, 0));
    std::vector<const FieldDescriptor*> set_fields;
    model.GetReflection()->ListFields(model, &set_fields);
    EXPECT_TRUE(set_fields.empty());
    EXPECT_FALSE(model.has_metadata());
    EXPECT_FALSE(model.has_model_schema());
    EXPECT_FALSE(model.has_verification());
    EXPECT_FALSE(model.has_warmup());
    EXPECT_EQ(model.nodes_size(), 0);
    EXPECT_EQ(model.ByteSizeLong(), 0u);
  }
}

TEST(SchemaParse, UnknownFieldsAreKeptAndIgnored) {
  struct Case {
    const char* name;
    std::string record;  // the one record of a number the schema does not define
    std::function<std::string(const std::string&)> file;  // a file holding `record`
    std::function<const Message&(const zyvo::ZYVOModel&)> holder;
  };
  // The spelled-out return type matters: a deduced one would be ZYVOModel by value, and the
  // reference handed on by holder would point to a dead copy.
  const auto root = [](const zyvo::ZYVOModel& m) -> const Message& { return m; };
  const std::vector<Case> cases = {
      {"root varint between known fields", Wire().varint(11, 3).str(),
       [](const std::string& r) {
         return Wire().message(7, Wire().bytes(1, "n")).str() + r +
                Wire().message(20, Wire().bytes(1, "w")).str();
       },
       root},
      {"root record in the gap before the function list", Wire().bytes(29, "future").str(),
       [](const std::string& r) { return Wire().message(7, Wire().bytes(1, "n")).str() + r; },
       root},
      {"inside a node", Wire().fixed64(50, 1).str(),
       [](const std::string& r) {
         return Wire()
             .bytes(7, Wire().bytes(1, "n").str() + r + Wire().bytes(3, "Identity").str())
             .str();
       },
       [](const zyvo::ZYVOModel& m) -> const Message& { return m.nodes(0); }},
      {"inside a scalar of a sparse entry", Wire().fixed32(9, 7).str(),
       [](const std::string& r) {
         return Wire().message(20, Wire().bytes(1, "w").bytes(3, Wire().bytes(3, r).str())).str();
       },
       [](const zyvo::ZYVOModel& m) -> const Message& {
         // If a level of the path had been lost, these getters would return an empty default
         // instance, and the count of unknown fields below would be 0 instead of 1.
         return m.tensor_entries(0).sparse().default_value();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    zyvo::ZYVOModel model;
    ASSERT_TRUE(parses(model, c.file(c.record)));
    const Message& holder = c.holder(model);
    const auto& unknown = holder.GetReflection()->GetUnknownFields(holder);
    ASSERT_EQ(unknown.field_count(), 1);
    // Kept whole with its message, and the known fields around it read as written.
    EXPECT_NE(holder.SerializeAsString().find(c.record), std::string::npos);
    if (model.nodes_size() > 0) {
      EXPECT_EQ(model.nodes(0).name(), "n");
    }
  }
}

TEST(SchemaParse, PackedAndUnpackedNumbersReadTheSame) {
  struct Case {
    const char* name;
    const Message* prototype;
    int number;
    WireType element_type;
    // The values as they stand on the wire, already sign-extended or turned into bits. They must
    // match the values of fill in the same order, and at least one is needed, since the mixed form
    // takes elements[0].
    std::vector<uint64_t> elements;
    std::function<void(Message&)> fill;  // the same values through the generated setters
  };
  const std::vector<Case> cases = {
      {"int64 shape",
       &zyvo::TensorType::default_instance(),
       2,
       WireFormatLite::WIRETYPE_VARINT,
       {varint_of(-1), 3, varint_of(int64_t{1} << 40)},
       [](Message& m) {
         auto& t = static_cast<zyvo::TensorType&>(m);
         for (int64_t d : {int64_t{-1}, int64_t{3}, int64_t{1} << 40}) t.add_shape(d);
       }},
      {"int32 values",
       &zyvo::Int32List::default_instance(),
       1,
       WireFormatLite::WIRETYPE_VARINT,
       {varint_of(-7), 0, 2147483647},
       [](Message& m) {
         for (int32_t v : {-7, 0, 2147483647}) static_cast<zyvo::Int32List&>(m).add_values(v);
       }},
      {"float values",
       &zyvo::Float32List::default_instance(),
       1,
       WireFormatLite::WIRETYPE_FIXED32,
       {bits_of(1.5f), bits_of(-0.25f)},
       [](Message& m) {
         for (float v : {1.5f, -0.25f}) static_cast<zyvo::Float32List&>(m).add_values(v);
       }},
      {"double values",
       &zyvo::Float64List::default_instance(),
       1,
       WireFormatLite::WIRETYPE_FIXED64,
       {bits_of(0.1), bits_of(-1e300)},
       [](Message& m) {
         for (double v : {0.1, -1e300}) static_cast<zyvo::Float64List&>(m).add_values(v);
       }},
      {"bool values",
       &zyvo::BoolList::default_instance(),
       1,
       WireFormatLite::WIRETYPE_VARINT,
       {1, 0, 1},
       [](Message& m) {
         for (bool v : {true, false, true}) static_cast<zyvo::BoolList&>(m).add_values(v);
       }},
      {"enum node kinds, one outside the list",
       &zyvo::Tree::default_instance(),
       3,
       WireFormatLite::WIRETYPE_VARINT,
       {2, 1, 42},
       [](Message& m) {
         auto& t = static_cast<zyvo::Tree&>(m);
         t.add_node_kind(zyvo::Tree::BRANCH);
         t.add_node_kind(zyvo::Tree::LEAF);
         // 42 has no enumerator, so it has to be cast. The comparison then shows that it stays
         // third in the list instead of moving to the unknown fields.
         t.add_node_kind(static_cast<zyvo::Tree::NodeKind>(42));
       }},
      {"int64 row pointers",
       &zyvo::CSRMatrix::default_instance(),
       2,
       WireFormatLite::WIRETYPE_VARINT,
       {0, 2, 5},
       [](Message& m) {
         for (int64_t v : {0, 2, 5}) static_cast<zyvo::CSRMatrix&>(m).add_indptr(v);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<Message> expected(c.prototype->New());
    c.fill(*expected);

    Wire packed_list;
    // For the bool case the list is 01 00 01 and the packed record 0A 03 01 00 01: one tag, one
    // length, then the bare values. The unpacked form repeats the tag: 08 01 08 00 08 01.
    for (uint64_t e : c.elements) packed_list.element(c.element_type, e);
    const std::string packed = Wire().bytes(c.number, packed_list.str()).str();
    Wire unpacked;
    for (uint64_t e : c.elements) unpacked.tagged(c.number, c.element_type, e);
    // The first element on its own, the rest as one packed record: both forms append in order.
    Wire rest;
    // Starts at 1 because element 0 goes out with its own tag. The bool case becomes 08 01 0A 02
    // 00 01.
    for (size_t i = 1; i < c.elements.size(); ++i) rest.element(c.element_type, c.elements[i]);
    const std::string mixed =
        Wire().tagged(c.number, c.element_type, c.elements[0]).bytes(c.number, rest.str()).str();

    for (const std::string* form : {&packed, &unpacked.str(), &mixed}) {
      std::unique_ptr<Message> parsed(c.prototype->New());
      ASSERT_TRUE(parses(*parsed, *form));
      // Equals compares unknown fields as well, so a value the parser set aside would count as a
      // difference.
      EXPECT_TRUE(MessageDifferencer::Equals(*parsed, *expected))
          << parsed->DebugString() << "\nexpected\n"
          << expected->DebugString();
    }
    // The packed form is also what the generated writer produces.
    EXPECT_EQ(expected->SerializeAsString(), packed);
  }
}

TEST(SchemaParse, EnumNumbersOutsideTheListAreKept) {
  struct Case {
    const char* name;
    const Message* prototype;
    const char* field;
    int64_t number;
  };
  const std::vector<Case> cases = {
      {"output role 13", &zyvo::OutputSpec::default_instance(), "role", 13},
      {"data type 18", &zyvo::TensorType::default_instance(), "dtype", 18},
      {"negative data type", &zyvo::TensorType::default_instance(), "dtype", -1},
      {"post transform 11", &zyvo::Linear::default_instance(), "post_transform", 11},
      {"missing value policy 7", &zyvo::Feature::default_instance(), "missing_value_policy", 7},
      {"split op 42 in a list", &zyvo::Tree::default_instance(), "split_op", 42},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const FieldDescriptor* field = c.prototype->GetDescriptor()->FindFieldByName(c.field);
    ASSERT_NE(field, nullptr);
    std::unique_ptr<Message> parsed(c.prototype->New());
    ASSERT_TRUE(parses(*parsed, Wire().varint(field->number(), varint_of(c.number)).str()));
    const auto* reflection = parsed->GetReflection();
    // Unlisted numbers of a closed enum would end up among the unknown fields. A count of 0 shows
    // that the value went into the field itself.
    EXPECT_EQ(reflection->GetUnknownFields(*parsed).field_count(), 0);
    // Reflection has separate calls for single and repeated fields, and using the wrong kind
    // aborts the program. Both calls used here return the plain number, so a number without an
    // enumerator can be compared.
    if (field->is_repeated()) {
      ASSERT_EQ(reflection->FieldSize(*parsed, field), 1);
      EXPECT_EQ(reflection->GetRepeatedEnumValue(*parsed, field, 0), c.number);
    } else {
      EXPECT_EQ(reflection->GetEnumValue(*parsed, field), c.number);
    }
  }
  // Through the generated accessors the loader uses.
  zyvo::OutputSpec spec;
  ASSERT_TRUE(parses(spec, Wire().varint(3, 13).str()));
  EXPECT_EQ(static_cast<int>(spec.role()), 13);
}

// Encodings that must parse to the same message as one built through the generated setters.
TEST(SchemaParse, EquivalentEncodingsGiveTheSameMessage) {
  struct Case {
    const char* name;
    std::string bytes;
    std::function<void(zyvo::ZYVOModel&)> fill;
  };
  const std::vector<Case> cases = {
      {"defaults written explicitly read as absent",
       Wire().message(7, Wire().bytes(1, "").bytes(2, "").message(31, Wire().varint(3, 0))).str(),
       [](zyvo::ZYVOModel& m) { m.add_nodes()->mutable_tree_ensemble(); }},
      {"field order does not matter, repeated elements keep theirs",
       Wire()
           .message(5, Wire().bytes(1, "y"))
           .message(7, Wire().bytes(1, "a"))
           .message(4, Wire().bytes(1, "x"))
           .message(7, Wire().bytes(1, "b"))
           .str(),
       [](zyvo::ZYVOModel& m) {
         // The bytes come as output, node, input, node. Records of different fields may change
         // places, yet a must stay before b, because the parser appends to a repeated field in
         // order of arrival.
         m.add_inputs()->set_name("x");
         m.add_outputs()->set_name("y");
         m.add_nodes()->set_name("a");
         m.add_nodes()->set_name("b");
       }},
      {"the last member of a oneof wins",
       Wire()
           .message(7, Wire().message(30, Wire().varint(2, 3)).message(32, Wire().varint(10, 2)))
           .message(20, Wire().message(2, Wire().bytes(1, "t")).message(3, Wire().bytes(1, "s")))
           .str(),
       [](zyvo::ZYVOModel& m) {
         // Record 32 comes after record 30, so linear is what remains and nothing of the earlier
         // member is left. Setting a member of a oneof clears the one before it, in the parser as
         // in the setters.
         m.add_nodes()->mutable_linear()->set_post_transform(zyvo::SIGMOID);
         m.add_tensor_entries()->mutable_sparse()->set_name("s");
       }},
      {"the last scalar member wins",
       Wire()
           .message(20, Wire().message(3, Wire().message(3, Wire().varint(2, 5).bytes(5, "five"))))
           .str(),
       [](zyvo::ZYVOModel& m) {
         m.add_tensor_entries()->mutable_sparse()->mutable_default_value()->set_string_value(
             "five");
       }},
      {"a repeated map key keeps its last value",
       Wire()
           .message(7, Wire()
                           .message(100, Wire().bytes(1, "k").bytes(2, "first"))
                           .message(100, Wire().bytes(1, "k").bytes(2, "second")))
           .str(),
       [](zyvo::ZYVOModel& m) { (*m.add_nodes()->mutable_metadata())["k"] = "second"; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    zyvo::ZYVOModel parsed;
    ASSERT_TRUE(parses(parsed, c.bytes));
    zyvo::ZYVOModel expected;
    c.fill(expected);
    EXPECT_TRUE(MessageDifferencer::Equals(parsed, expected))
        << parsed.DebugString() << "\nexpected\n"
        << expected.DebugString();
  }
}

// Each case puts the marker into one string field; the marker is then overwritten, in the
// encoding, by an invalid UTF-8 sequence of the same length.
constexpr std::string_view kMarker = "~~";
// 0xC3 opens a two-byte sequence and needs a byte from 0x80 to 0xBF after it; 0x28 is a plain
// parenthesis. The length must stay equal to the marker's, or the length prefixes around it no
// longer fit.
constexpr std::string_view kInvalidUtf8 = "\xC3\x28";

TEST(SchemaParse, InvalidUtf8InAnyStringFailsTheWholeFile) {
  const std::string marker(kMarker);
  struct Case {
    const char* name;
    std::function<void(zyvo::ZYVOModel&)> fill;
  };
  const std::vector<Case> cases = {
      {"node name", [&](zyvo::ZYVOModel& m) { m.add_nodes()->set_name(marker); }},
      {"deep expression literal",
       [&](zyvo::ZYVOModel& m) {
         auto* nested = m.add_nodes()->mutable_composite()->add_nodes();
         nested->add_attributes()
             ->mutable_expr()
             ->mutable_apply()
             ->add_arguments()
             ->mutable_literal()
             ->set_string_value(marker);
       }},
      {"element of a string list",
       [&](zyvo::ZYVOModel& m) {
         auto* values = m.add_tensor_entries()->mutable_dense()->mutable_string_data();
         values->add_values("a");
         values->add_values(marker);
       }},
      {"repeated field names",
       [&](zyvo::ZYVOModel& m) { m.add_outputs()->add_field_names(marker); }},
      {"map key", [&](zyvo::ZYVOModel& m) { (*m.add_nodes()->mutable_metadata())[marker] = "v"; }},
      {"map value",
       [&](zyvo::ZYVOModel& m) { (*m.mutable_metadata()->mutable_attributes())["k"] = marker; }},
      {"map value inside a model body",
       [&](zyvo::ZYVOModel& m) {
         auto* lof = m.add_nodes()->mutable_anomaly_detection()->mutable_local_outlier_factor();
         (*lof->mutable_metric_params())["p"] = marker;
       }},
      {"namespace import",
       [&](zyvo::ZYVOModel& m) { m.add_operator_imports()->set_namespace_(marker); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    zyvo::ZYVOModel model;
    c.fill(model);
    std::string bytes = model.SerializeAsString();
    // The marker has to occur exactly once: the replacement changes the first place only, and a
    // second would mean that the case tests more than its name says.
    const size_t at = bytes.find(kMarker);
    ASSERT_NE(at, std::string::npos);
    ASSERT_EQ(bytes.find(kMarker, at + 1), std::string::npos);
    zyvo::ZYVOModel valid;
    EXPECT_TRUE(parses(valid, bytes));  // the same file with valid text parses

    // For the node name the file goes from 3A 04 0A 02 7E 7E to 3A 04 0A 02 C3 28. The framing
    // stays intact, so a failed parse can only come from the text.
    bytes.replace(at, kMarker.size(), kInvalidUtf8);
    google::protobuf::LogSilencer quiet;  // the parser logs each rejected string
    zyvo::ZYVOModel invalid;
    EXPECT_FALSE(parses(invalid, bytes));
  }
}

TEST(SchemaParse, BytesFieldsTakeAnyBytes) {
  const std::string junk = std::string(kInvalidUtf8) + "\xFF\x00\xFE";
  zyvo::ZYVOModel model;
  auto* tensor = model.add_tensor_entries()->mutable_dense();
  tensor->set_raw_data(junk);
  model.add_tensor_entries()->mutable_dense()->mutable_bytes_data()->add_values(junk);

  zyvo::ZYVOModel parsed;
  ASSERT_TRUE(parses(parsed, model.SerializeAsString()));
  EXPECT_EQ(parsed.tensor_entries(0).dense().raw_data(), junk);
  EXPECT_EQ(parsed.tensor_entries(1).dense().bytes_data().values(0), junk);
}

// A chain of nested messages exactly `depth` levels below the root: the fields of `prefix` are
// followed once, then those of `cycle` over and over.
std::string nested_model(const std::vector<const char*>& prefix,
                         const std::vector<const char*>& cycle, int depth) {
  zyvo::ZYVOModel model;
  Message* current = &model;
  for (int level = 0; level < depth; ++level) {
    // With the prefix {nodes} and the cycle {composite, nodes}, levels 0 to 3 are nodes,
    // composite, nodes, composite. The subtraction is reached only when level is at least the
    // prefix length, so it does not go below zero. The cycle must not be empty once the depth
    // exceeds the prefix.
    const char* name = level < static_cast<int>(prefix.size())
                           ? prefix[level]
                           : cycle[(level - prefix.size()) % cycle.size()];
    // Each name has to be a message field of the type reached so far, and the last name of the
    // cycle must lead back to a type that has the first. The lookup gives null for a name the type
    // does not have.
    const FieldDescriptor* field = current->GetDescriptor()->FindFieldByName(name);
    const auto* reflection = current->GetReflection();
    current = field->is_repeated() ? reflection->AddMessage(current, field)
                                   : reflection->MutableMessage(current, field);
  }
  // The innermost message is empty but still written, as a tag with length 0, so it counts as a
  // level.
  return model.SerializeAsString();
}

TEST(SchemaParse, MessagesNestAtMostOneHundredLevelsBelowTheRoot) {
  struct Case {
    const char* name;
    std::vector<const char*> prefix;
    std::vector<const char*> cycle;
  };
  const std::vector<Case> cases = {
      {"composite nodes", {"nodes"}, {"composite", "nodes"}},
      {"function applications", {"functions", "body"}, {"apply", "arguments"}},
      {"compound predicates of a tree",
       {"nodes", "tree", "complex_predicates", "predicate"},
       {"compound", "predicates"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    zyvo::ZYVOModel at_limit;
    // 100 is the parser's default limit, which parses() leaves unchanged; each nested message uses
    // up one level. Testing 100 and 101 fixes the limit from both sides.
    EXPECT_TRUE(parses(at_limit, nested_model(c.prefix, c.cycle, 100)));
    zyvo::ZYVOModel beyond;
    EXPECT_FALSE(parses(beyond, nested_model(c.prefix, c.cycle, 101)));
  }
}

TEST(SchemaParse, MalformedEncodingsFail) {
  // The node takes 18 bytes: a tag, the length 16, then 6 bytes for the name and 10 for record 3.
  // Without the last three, 13 of the 16 promised bytes remain.
  const std::string node = Wire().message(7, Wire().bytes(1, "node").bytes(3, "Identity")).str();
  struct Case {
    const char* name;
    std::string bytes;
  };
  // The sizes are given because some of the literals hold zero bytes, at which a plain string
  // constructor would stop. In 3A 05 0A 01 field 7 promises 5 bytes and 2 follow; 0x80 says that
  // another varint byte comes, and none does; 0x0F and 0x0C are field 1 with wire types 7 and 4,
  // the latter the end of a group.
  const std::vector<Case> cases = {
      {"file cut inside a nested message", node.substr(0, node.size() - 3)},
      {"length beyond the end", std::string("\x3a\x05\x0a\x01", 4)},
      {"varint without its last byte", std::string("\x58\x80", 2)},
      {"wire type 7", std::string("\x0f\x00", 2)},
      {"end of a group never started", std::string("\x0c", 1)},
      {"field number 0", std::string("\x02\x00", 2)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    zyvo::ZYVOModel model;
    EXPECT_FALSE(parses(model, c.bytes));
  }
}

}  // namespace
}  // namespace schema_parse_test
