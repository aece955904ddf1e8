// Checks the generated descriptors of zyvo.proto against the model-file format's field tables.
// A wrong number, type or label here is a silent wire incompatibility with every model file
// already written, so this table restates the format on purpose and must change only with it.

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "proto/zyvo.pb.h"

namespace schema_descriptor_test {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::EnumDescriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;

// kSingular: implicit presence (or plain message presence); kOptional: proto3 `optional`;
// kOneof: member of the named oneof; kMap: map<string, string> (entry checked as its own row).
enum Label { kSingular, kOptional, kRepeated, kMap, kOneof };

// One expected field of a message. Rows are brace-initialised in this member order, so most rows
// give four values and leave the last to its default, while a oneof member gives a fifth, as in
// {"bool_value", 1, "bool", kOneof, "value"}. expect_fields finds the real field by name, so the
// order of rows within a message does not matter.
struct FieldRow {
  const char* name;
  // The number on the wire, independent of the row's position. Numbers may have gaps: zyvo.SVM
  // uses 1, 3, 10, 11 and 20. A field added inside such a gap is still noticed, through the field
  // count.
  int number;
  const char* type;  // scalar type name as in .proto, or the full name of a message or enum
  // Decides which of the repeated, map, optional, oneof and packed checks in expect_fields must
  // hold for the field; exactly one label fits each field.
  Label label;
  // The oneof's name, given just for kOneof rows. The empty default is compared too: for every
  // other label it demands that the field is in no oneof declared in the schema.
  const char* oneof = "";
};

// One expected message with its complete list of fields. An empty list is a claim as well:
// zyvo.TruePredicate must have no fields at all.
struct MessageRow {
  // The full name with package and enclosing messages, such as "zyvo.Tree.ComplexPredicate" for a
  // nested one, because it is looked up as a key of Schema::messages.
  const char* name;
  // Names must be distinct within a row: expect_fields proves that nothing is missing from this
  // list by comparing its length with the message's field count.
  std::vector<FieldRow> fields;
};

// One expected enum, by full name, with its values in number order. The position in the list is
// the number, so inserting a name in the middle renumbers every name after it; a new value goes at
// the end.
struct EnumRow {
  const char* name;
  std::vector<const char*> values;  // value i has number i
};

// The expected messages apart from map entry types: 78 rows, which with the 11 names of
// map_entry_table make the 89 messages counted below. A map field's type here is the full name of
// its entry message, as in "zyvo.Node.MetadataEntry", since that is what its descriptor reports. A
// new message needs a row here and a new count in the test that fixes the totals.
const std::vector<MessageRow>& message_table() {
  // Built on the first call and shared by later ones. The vector is never deleted, so the returned
  // reference stays valid for the rest of the process, static destruction included.
  static const auto* table = new std::vector<MessageRow>{
      // Root.
      {"zyvo.ZYVOModel",
       {{"metadata", 1, "zyvo.ModelMetadata", kSingular},
        {"operator_imports", 2, "zyvo.NamespaceImport", kRepeated},
        {"function_imports", 3, "zyvo.NamespaceImport", kRepeated},
        {"inputs", 4, "zyvo.InputSpec", kRepeated},
        {"outputs", 5, "zyvo.OutputSpec", kRepeated},
        {"model_schema", 6, "zyvo.ModelSchema", kSingular},
        {"nodes", 7, "zyvo.Node", kRepeated},
        {"verification", 8, "zyvo.ModelVerification", kSingular},
        {"warmup", 9, "zyvo.RuntimeWarmup", kSingular},
        {"sample_inputs", 10, "zyvo.SampleInputSet", kSingular},
        {"tensor_entries", 20, "zyvo.TensorEntry", kRepeated},
        {"functions", 30, "zyvo.DefineFunction", kRepeated}}},

      // Tensors and values.
      {"zyvo.Scalar",
       {{"bool_value", 1, "bool", kOneof, "value"},
        {"int_value", 2, "int64", kOneof, "value"},
        {"float_value", 3, "float", kOneof, "value"},
        {"double_value", 4, "double", kOneof, "value"},
        {"string_value", 5, "string", kOneof, "value"}}},
      {"zyvo.TensorType",
       {{"dtype", 1, "zyvo.DataType", kSingular}, {"shape", 2, "int64", kRepeated}}},
      {"zyvo.Float32List", {{"values", 1, "float", kRepeated}}},
      {"zyvo.Float64List", {{"values", 1, "double", kRepeated}}},
      {"zyvo.Int32List", {{"values", 1, "int32", kRepeated}}},
      {"zyvo.Int64List", {{"values", 1, "int64", kRepeated}}},
      {"zyvo.StringList", {{"values", 1, "string", kRepeated}}},
      {"zyvo.BoolList", {{"values", 1, "bool", kRepeated}}},
      {"zyvo.BytesList", {{"values", 1, "bytes", kRepeated}}},
      {"zyvo.Tensor",
       {{"name", 1, "string", kSingular},
        {"type", 2, "zyvo.TensorType", kSingular},
        {"raw_data", 3, "bytes", kOneof, "data"},
        {"float32_data", 4, "zyvo.Float32List", kOneof, "data"},
        {"float64_data", 5, "zyvo.Float64List", kOneof, "data"},
        {"int32_data", 6, "zyvo.Int32List", kOneof, "data"},
        {"int64_data", 7, "zyvo.Int64List", kOneof, "data"},
        {"string_data", 8, "zyvo.StringList", kOneof, "data"},
        {"bytes_data", 9, "zyvo.BytesList", kOneof, "data"},
        {"bool_data", 10, "zyvo.BoolList", kOneof, "data"}}},
      {"zyvo.SparseTensor",
       {{"name", 1, "string", kSingular},
        {"type", 2, "zyvo.TensorType", kSingular},
        {"default_value", 3, "zyvo.Scalar", kSingular},
        {"csr", 10, "zyvo.CSRMatrix", kSingular}}},
      {"zyvo.CSRMatrix",
       {{"indices", 1, "int64", kRepeated},
        {"indptr", 2, "int64", kRepeated},
        {"raw_data", 3, "bytes", kOneof, "data"},
        {"float32_data", 4, "zyvo.Float32List", kOneof, "data"},
        {"float64_data", 5, "zyvo.Float64List", kOneof, "data"},
        {"int32_data", 6, "zyvo.Int32List", kOneof, "data"},
        {"int64_data", 7, "zyvo.Int64List", kOneof, "data"},
        {"string_data", 8, "zyvo.StringList", kOneof, "data"}}},
      {"zyvo.TensorEntry",
       {{"id", 1, "string", kSingular},
        {"dense", 2, "zyvo.Tensor", kOneof, "value"},
        {"sparse", 3, "zyvo.SparseTensor", kOneof, "value"},
        {"attributes", 20, "zyvo.TensorEntry.AttributesEntry", kMap}}},
      {"zyvo.TensorRef", {{"id", 1, "string", kSingular}}},
      {"zyvo.TensorValue",
       {{"tensor", 1, "zyvo.Tensor", kOneof, "value"},
        {"sparse", 2, "zyvo.SparseTensor", kOneof, "value"},
        {"tensor_ref", 3, "zyvo.TensorRef", kOneof, "value"}}},

      // Metadata, imports, input and output specifications.
      {"zyvo.ModelMetadata",
       {{"format_version", 1, "string", kSingular},
        {"name", 2, "string", kSingular},
        {"version", 3, "string", kSingular},
        {"timestamp", 4, "string", kSingular},
        {"producer", 5, "string", kSingular},
        {"producer_version", 6, "string", kSingular},
        {"source_frameworks", 7, "zyvo.SourceFramework", kRepeated},
        {"doc_string", 8, "string", kSingular},
        {"copyright", 9, "string", kSingular},
        {"attributes", 20, "zyvo.ModelMetadata.AttributesEntry", kMap}}},
      {"zyvo.SourceFramework",
       {{"name", 1, "string", kSingular},
        {"version", 2, "string", kSingular},
        {"role", 3, "string", kSingular}}},
      {"zyvo.NamespaceImport",
       {{"namespace", 1, "string", kSingular}, {"version", 2, "string", kSingular}}},
      {"zyvo.InputSpec",
       {{"name", 1, "string", kSingular},
        {"type", 2, "zyvo.TensorType", kSingular},
        {"description", 3, "string", kSingular},
        {"attributes", 20, "zyvo.InputSpec.AttributesEntry", kMap}}},
      {"zyvo.OutputSpec",
       {{"name", 1, "string", kSingular},
        {"type", 2, "zyvo.TensorType", kSingular},
        {"role", 3, "zyvo.OutputRole", kSingular},
        {"binding", 4, "zyvo.OutputBinding", kSingular},
        {"description", 5, "string", kSingular},
        {"field_names", 6, "string", kRepeated},
        {"attributes", 20, "zyvo.OutputSpec.AttributesEntry", kMap}}},
      {"zyvo.OutputBinding",
       {{"target_name", 1, "string", kSingular},
        {"values", 2, "zyvo.Scalar", kRepeated},
        {"segment_id", 3, "string", kSingular},
        {"rank", 4, "int32", kSingular},
        {"attributes", 20, "zyvo.OutputBinding.AttributesEntry", kMap}}},

      // Expressions and user functions.
      {"zyvo.NameRef", {{"value", 1, "string", kSingular}, {"field", 2, "string", kSingular}}},
      {"zyvo.Expression",
       {{"literal", 1, "zyvo.Scalar", kOneof, "kind"},
        {"ref", 2, "zyvo.NameRef", kOneof, "kind"},
        {"apply", 3, "zyvo.Apply", kOneof, "kind"}}},
      {"zyvo.Apply",
       {{"function", 1, "string", kSingular}, {"arguments", 2, "zyvo.Expression", kRepeated}}},
      {"zyvo.DefineFunction",
       {{"name", 1, "string", kSingular},
        {"doc_string", 2, "string", kSingular},
        {"parameters", 3, "zyvo.DefineFunction.Parameter", kRepeated},
        {"result_data_type", 4, "zyvo.DataType", kSingular},
        {"result_measure_level", 5, "zyvo.MeasureLevel", kSingular},
        {"body", 6, "zyvo.Expression", kSingular},
        {"attributes", 20, "zyvo.DefineFunction.AttributesEntry", kMap}}},
      {"zyvo.DefineFunction.Parameter",
       {{"name", 1, "string", kSingular},
        {"data_type", 2, "zyvo.DataType", kSingular},
        {"measure_level", 3, "zyvo.MeasureLevel", kSingular}}},

      // Predicates.
      {"zyvo.Predicate",
       {{"true_predicate", 1, "zyvo.TruePredicate", kOneof, "kind"},
        {"false_predicate", 2, "zyvo.FalsePredicate", kOneof, "kind"},
        {"simple", 3, "zyvo.SimplePredicate", kOneof, "kind"},
        {"simple_set", 4, "zyvo.SimpleSetPredicate", kOneof, "kind"},
        {"compound", 5, "zyvo.CompoundPredicate", kOneof, "kind"}}},
      {"zyvo.TruePredicate", {}},
      {"zyvo.FalsePredicate", {}},
      {"zyvo.SimplePredicate",
       {{"column", 1, "zyvo.NameRef", kSingular},
        {"op", 2, "zyvo.SimplePredicate.Operator", kSingular},
        {"value", 3, "zyvo.Scalar", kSingular}}},
      {"zyvo.SimpleSetPredicate",
       {{"column", 1, "zyvo.NameRef", kSingular},
        {"op", 2, "zyvo.SimpleSetPredicate.Operator", kSingular},
        {"values", 3, "zyvo.Scalar", kRepeated}}},
      {"zyvo.CompoundPredicate",
       {{"op", 1, "zyvo.CompoundPredicate.BooleanOperator", kSingular},
        {"predicates", 2, "zyvo.Predicate", kRepeated}}},

      // Feature schema.
      {"zyvo.ModelSchema",
       {{"features", 1, "zyvo.Feature", kRepeated}, {"targets", 2, "zyvo.Target", kRepeated}}},
      {"zyvo.NameRange",
       {{"prefix", 1, "string", kSingular},
        {"start", 2, "int32", kSingular},
        {"end", 3, "int32", kSingular},
        {"width", 4, "int32", kSingular}}},
      {"zyvo.Feature",
       {{"name", 1, "string", kOneof, "naming"},
        {"range", 2, "zyvo.NameRange", kOneof, "naming"},
        {"description", 3, "string", kSingular},
        {"type", 4, "zyvo.TensorType", kSingular},
        {"measure_level", 5, "zyvo.MeasureLevel", kSingular},
        {"source", 6, "string", kSingular},
        {"index", 7, "int32", kSingular},
        {"missing_value_policy", 8, "zyvo.Feature.MissingValuePolicy", kSingular},
        {"missing_replacement_value", 9, "zyvo.Scalar", kSingular},
        {"invalid_value_policy", 10, "zyvo.Feature.InvalidValuePolicy", kSingular},
        {"invalid_replacement_value", 11, "zyvo.Scalar", kSingular},
        {"outlier_value_policy", 12, "zyvo.Feature.OutlierValuePolicy", kSingular},
        {"domain", 13, "zyvo.ValueDomain", kSingular},
        {"attributes", 20, "zyvo.Feature.AttributesEntry", kMap}}},
      {"zyvo.Target",
       {{"name", 1, "string", kSingular},
        {"type", 2, "zyvo.TensorType", kSingular},
        {"kind", 3, "zyvo.Target.TargetKind", kSingular},
        {"measure_level", 4, "zyvo.MeasureLevel", kSingular},
        {"class_labels", 5, "zyvo.Scalar", kRepeated},
        {"description", 6, "string", kSingular},
        {"attributes", 20, "zyvo.Target.AttributesEntry", kMap}}},
      {"zyvo.ValueDomain",
       {{"continuous", 1, "zyvo.ContinuousDomain", kSingular},
        {"discrete", 2, "zyvo.DiscreteDomain", kSingular}}},
      {"zyvo.ContinuousDomain", {{"intervals", 1, "zyvo.Interval", kRepeated}}},
      {"zyvo.Interval",
       {{"left_margin", 1, "zyvo.Scalar", kSingular},
        {"right_margin", 2, "zyvo.Scalar", kSingular},
        {"closure", 3, "zyvo.Interval.Closure", kSingular}}},
      {"zyvo.DiscreteDomain",
       {{"values", 1, "zyvo.DomainValue", kRepeated}, {"ordered", 2, "bool", kSingular}}},
      {"zyvo.DomainValue",
       {{"value", 1, "zyvo.Scalar", kSingular},
        {"original_value", 2, "zyvo.Scalar", kSingular},
        {"display_name", 3, "string", kSingular},
        {"property", 4, "zyvo.DomainValue.ValueProperty", kSingular}}},

      // Trees and tree ensembles.
      {"zyvo.Tree",
       {{"task_type", 1, "zyvo.TaskType", kSingular},
        {"num_nodes", 2, "int32", kSingular},
        {"node_kind", 3, "zyvo.Tree.NodeKind", kRepeated},
        {"split_feature", 10, "int32", kRepeated},
        {"split_threshold", 11, "zyvo.TensorValue", kSingular},
        {"split_op", 12, "zyvo.Tree.SplitOp", kRepeated},
        {"category_set_offset", 20, "int32", kRepeated},
        {"category_set_count", 21, "int32", kRepeated},
        {"category_set", 22, "int32", kRepeated},
        {"complex_predicates", 23, "zyvo.Tree.ComplexPredicate", kRepeated},
        {"children_index", 30, "int32", kRepeated},
        {"children_offset", 31, "int32", kRepeated},
        {"children_count", 32, "int32", kRepeated},
        {"default_child", 33, "int32", kRepeated},
        {"leaf_value", 40, "zyvo.TensorValue", kSingular},
        {"leaf_width", 41, "int32", kSingular},
        {"leaf_vector", 42, "zyvo.TensorValue", kSingular},
        {"leaf_vector_index", 43, "int32", kRepeated}}},
      {"zyvo.Tree.ComplexPredicate",
       {{"node_index", 1, "int32", kSingular}, {"predicate", 2, "zyvo.Predicate", kSingular}}},
      {"zyvo.TreeEnsemble",
       {{"task_type", 1, "zyvo.TaskType", kSingular},
        {"trees", 2, "zyvo.Tree", kRepeated},
        {"aggregation", 3, "zyvo.TreeEnsemble.Aggregation", kSingular},
        {"tree_weights", 4, "zyvo.TensorValue", kOptional},
        {"base_scores", 5, "zyvo.TensorValue", kOptional},
        {"tree_group", 6, "int32", kRepeated},
        {"post_transform", 10, "zyvo.PostTransform", kSingular}}},

      // Linear, naive Bayes, clustering and neural-network bodies.
      {"zyvo.Linear",
       {{"task_type", 1, "zyvo.TaskType", kSingular},
        {"coefficients", 2, "zyvo.TensorValue", kSingular},
        {"intercept", 3, "zyvo.TensorValue", kOptional},
        {"weight_covariances", 4, "zyvo.TensorValue", kOptional},
        {"noise_precision", 5, "zyvo.TensorValue", kOptional},
        {"post_transform", 10, "zyvo.PostTransform", kSingular}}},
      {"zyvo.NaiveBayes",
       {{"task_type", 1, "zyvo.TaskType", kSingular},
        {"class_log_priors", 2, "zyvo.TensorValue", kSingular},
        {"gaussian", 10, "zyvo.GaussianNaiveBayes", kOneof, "implementation"},
        {"multinomial", 11, "zyvo.MultinomialNaiveBayes", kOneof, "implementation"},
        {"bernoulli", 12, "zyvo.BernoulliNaiveBayes", kOneof, "implementation"},
        {"categorical", 13, "zyvo.CategoricalNaiveBayes", kOneof, "implementation"}}},
      {"zyvo.GaussianNaiveBayes",
       {{"means", 1, "zyvo.TensorValue", kSingular},
        {"variances", 2, "zyvo.TensorValue", kSingular},
        {"variance_epsilon", 3, "zyvo.Scalar", kOptional}}},
      {"zyvo.MultinomialNaiveBayes", {{"feature_log_prob", 1, "zyvo.TensorValue", kSingular}}},
      {"zyvo.BernoulliNaiveBayes",
       {{"feature_log_prob", 1, "zyvo.TensorValue", kSingular},
        {"binarize_threshold", 2, "zyvo.Scalar", kOptional}}},
      {"zyvo.CategoricalNaiveBayes",
       {{"category_log_prob", 1, "zyvo.TensorValue", kSingular},
        {"category_offset", 2, "int32", kRepeated},
        {"category_count", 3, "int32", kRepeated}}},
      {"zyvo.Clustering",
       {{"task_type", 1, "zyvo.TaskType", kSingular},
        {"prototype", 10, "zyvo.PrototypeClustering", kOneof, "implementation"},
        {"gaussian_mixture", 11, "zyvo.GaussianMixtureClustering", kOneof, "implementation"}}},
      {"zyvo.PrototypeClustering",
       {{"centers", 1, "zyvo.TensorValue", kSingular},
        {"distance_measure", 2, "zyvo.PrototypeClustering.DistanceMeasure", kSingular},
        {"cluster_labels", 3, "zyvo.Scalar", kRepeated}}},
      {"zyvo.GaussianMixtureClustering",
       {{"weights", 1, "zyvo.TensorValue", kSingular},
        {"means", 2, "zyvo.TensorValue", kSingular},
        {"covariances", 3, "zyvo.TensorValue", kSingular},
        {"covariance_type", 4, "zyvo.GaussianMixtureClustering.CovarianceType", kSingular},
        {"component_labels", 5, "zyvo.Scalar", kRepeated}}},
      {"zyvo.NeuralNetwork",
       {{"task_type", 1, "zyvo.TaskType", kSingular},
        {"layers", 2, "zyvo.NeuralNetwork.DenseLayer", kRepeated}}},
      {"zyvo.NeuralNetwork.DenseLayer",
       {{"weights", 1, "zyvo.TensorValue", kSingular},
        {"bias", 2, "zyvo.TensorValue", kOptional},
        {"activation", 3, "zyvo.NeuralNetwork.Activation", kSingular},
        {"name", 4, "string", kSingular}}},

      // SVM and anomaly-detection bodies.
      {"zyvo.SVM",
       {{"task_type", 1, "zyvo.TaskType", kSingular},
        {"multiclass_strategy", 3, "zyvo.SVM.MulticlassStrategy", kOptional},
        {"linear", 10, "zyvo.LinearSVM", kOneof, "implementation"},
        {"kernel", 11, "zyvo.KernelSVM", kOneof, "implementation"},
        {"post_transform", 20, "zyvo.PostTransform", kSingular}}},
      {"zyvo.LinearSVM",
       {{"coefficients", 1, "zyvo.TensorValue", kSingular},
        {"intercept", 2, "zyvo.TensorValue", kOptional}}},
      {"zyvo.KernelSVM",
       {{"kernel_type", 1, "zyvo.KernelSVM.KernelType", kSingular},
        {"support_vectors", 2, "zyvo.TensorValue", kSingular},
        {"dual_coefficients", 3, "zyvo.TensorValue", kSingular},
        {"intercept", 4, "zyvo.TensorValue", kOptional},
        {"gamma", 5, "zyvo.Scalar", kOptional},
        {"degree", 6, "int32", kOptional},
        {"coef0", 7, "zyvo.Scalar", kOptional},
        {"n_support", 8, "int64", kRepeated},
        {"prob_a", 9, "zyvo.TensorValue", kOptional},
        {"prob_b", 10, "zyvo.TensorValue", kOptional}}},
      {"zyvo.AnomalyDetection",
       {{"task_type", 1, "zyvo.TaskType", kSingular},
        {"mode", 2, "zyvo.AnomalyDetection.DetectionMode", kSingular},
        {"raw_score_polarity", 3, "zyvo.AnomalyDetection.ScorePolarity", kSingular},
        {"threshold", 4, "zyvo.Scalar", kOptional},
        {"isolation_forest", 10, "zyvo.IsolationForest", kOneof, "implementation"},
        {"one_class_svm", 11, "zyvo.OneClassSVM", kOneof, "implementation"},
        {"linear_one_class_svm", 12, "zyvo.LinearOneClassSVM", kOneof, "implementation"},
        {"local_outlier_factor", 13, "zyvo.LocalOutlierFactor", kOneof, "implementation"},
        {"elliptic_envelope", 14, "zyvo.EllipticEnvelope", kOneof, "implementation"}}},
      {"zyvo.IsolationForest",
       {{"trees", 1, "zyvo.Tree", kRepeated},
        {"max_samples", 2, "int64", kSingular},
        {"offset", 3, "zyvo.Scalar", kOptional}}},
      {"zyvo.OneClassSVM",
       {{"kernel_svm", 1, "zyvo.KernelSVM", kSingular}, {"offset", 2, "zyvo.Scalar", kOptional}}},
      {"zyvo.LinearOneClassSVM",
       {{"coefficients", 1, "zyvo.TensorValue", kSingular},
        {"intercept", 2, "zyvo.TensorValue", kOptional},
        {"offset", 3, "zyvo.Scalar", kOptional}}},
      {"zyvo.LocalOutlierFactor",
       {{"reference_samples", 1, "zyvo.TensorValue", kSingular},
        {"n_neighbors", 2, "int32", kSingular},
        {"metric", 3, "string", kSingular},
        {"metric_params", 4, "zyvo.LocalOutlierFactor.MetricParamsEntry", kMap},
        {"offset", 5, "zyvo.Scalar", kOptional}}},
      {"zyvo.EllipticEnvelope",
       {{"location", 1, "zyvo.TensorValue", kSingular},
        {"covariance", 2, "zyvo.TensorValue", kSingular},
        {"precision", 3, "zyvo.TensorValue", kOptional},
        {"offset", 4, "zyvo.Scalar", kOptional}}},

      // Nodes and attributes.
      {"zyvo.Node",
       {{"name", 1, "string", kSingular},
        {"domain", 2, "string", kSingular},
        {"op", 3, "string", kSingular},
        {"inputs", 4, "zyvo.NodeInput", kRepeated},
        {"outputs", 5, "zyvo.NodeOutput", kRepeated},
        {"attributes", 6, "zyvo.Attribute", kRepeated},
        {"composite", 20, "zyvo.CompositeNode", kOneof, "body"},
        {"tree", 30, "zyvo.Tree", kOneof, "body"},
        {"tree_ensemble", 31, "zyvo.TreeEnsemble", kOneof, "body"},
        {"linear", 32, "zyvo.Linear", kOneof, "body"},
        {"naive_bayes", 33, "zyvo.NaiveBayes", kOneof, "body"},
        {"clustering", 34, "zyvo.Clustering", kOneof, "body"},
        {"svm", 35, "zyvo.SVM", kOneof, "body"},
        {"neural_network", 36, "zyvo.NeuralNetwork", kOneof, "body"},
        {"anomaly_detection", 37, "zyvo.AnomalyDetection", kOneof, "body"},
        {"metadata", 100, "zyvo.Node.MetadataEntry", kMap}}},
      {"zyvo.NodeInput",
       {{"name", 1, "zyvo.NameRef", kOneof, "ref"}, {"range", 2, "zyvo.NameRange", kOneof, "ref"}}},
      {"zyvo.NodeOutput",
       {{"name", 1, "string", kSingular},
        {"type", 2, "zyvo.TensorType", kSingular},
        {"measure_level", 3, "zyvo.MeasureLevel", kSingular},
        {"domain", 4, "zyvo.ValueDomain", kSingular},
        {"description", 5, "string", kSingular},
        {"role", 6, "zyvo.OutputRole", kSingular},
        {"binding", 7, "zyvo.OutputBinding", kSingular},
        {"field_names", 8, "string", kRepeated},
        {"attributes", 20, "zyvo.NodeOutput.AttributesEntry", kMap}}},
      {"zyvo.NameAlias",
       {{"from_name", 1, "string", kSingular}, {"to_name", 2, "string", kSingular}}},
      {"zyvo.CompositeNode",
       {{"input_aliases", 1, "zyvo.NameAlias", kRepeated},
        {"nodes", 2, "zyvo.Node", kRepeated},
        {"output_aliases", 3, "zyvo.NameAlias", kRepeated}}},
      {"zyvo.Attribute",
       {{"name", 1, "string", kSingular},
        {"i", 2, "int64", kOneof, "value"},
        {"f32", 3, "float", kOneof, "value"},
        {"f64", 4, "double", kOneof, "value"},
        {"s", 5, "string", kOneof, "value"},
        {"b", 6, "bool", kOneof, "value"},
        {"ints", 7, "zyvo.Int64List", kOneof, "value"},
        {"float32s", 8, "zyvo.Float32List", kOneof, "value"},
        {"float64s", 9, "zyvo.Float64List", kOneof, "value"},
        {"strings", 10, "zyvo.StringList", kOneof, "value"},
        {"bools", 11, "zyvo.BoolList", kOneof, "value"},
        {"tensor_ref", 12, "zyvo.TensorRef", kOneof, "value"},
        {"tensor", 13, "zyvo.Tensor", kOneof, "value"},
        {"sparse", 14, "zyvo.SparseTensor", kOneof, "value"},
        {"type", 15, "zyvo.TensorType", kOneof, "value"},
        {"expr", 16, "zyvo.Expression", kOneof, "value"},
        {"predicate", 17, "zyvo.Predicate", kOneof, "value"}}},

      // Verification, warm-up and sample inputs.
      {"zyvo.NumericTolerance",
       {{"atol", 1, "zyvo.Scalar", kOptional}, {"rtol", 2, "zyvo.Scalar", kOptional}}},
      {"zyvo.ModelVerification",
       {{"cases", 1, "zyvo.VerificationCase", kRepeated},
        {"tolerance", 2, "zyvo.NumericTolerance", kSingular}}},
      {"zyvo.VerificationCase",
       {{"inputs", 1, "zyvo.TensorRef", kRepeated},
        {"expected_outputs", 2, "zyvo.TensorRef", kRepeated},
        {"description", 3, "string", kSingular}}},
      {"zyvo.RuntimeWarmup", {{"cases", 1, "zyvo.WarmupCase", kRepeated}}},
      {"zyvo.WarmupCase",
       {{"inputs", 1, "zyvo.TensorRef", kRepeated},
        {"description", 2, "string", kSingular},
        {"repeat", 3, "int32", kSingular}}},
      {"zyvo.SampleInputSet", {{"cases", 1, "zyvo.SampleInputCase", kRepeated}}},
      {"zyvo.SampleInputCase",
       {{"inputs", 1, "zyvo.TensorRef", kRepeated}, {"description", 2, "string", kSingular}}},

  };
  return *table;
}

// The entry types of the map fields, each with key 1 and value 2, both strings.
const std::vector<std::string>& map_entry_table() {
  // Each name is also the type of one kMap row in message_table. Protobuf derives it from the
  // field: `attributes` in zyvo.Feature gives "zyvo.Feature.AttributesEntry". Adding a map field
  // therefore takes a row there, a name here, and both the message total and the map entry total
  // raised by one.
  static const auto* table = new std::vector<std::string>{
      "zyvo.TensorEntry.AttributesEntry",
      "zyvo.ModelMetadata.AttributesEntry",
      "zyvo.InputSpec.AttributesEntry",
      "zyvo.OutputSpec.AttributesEntry",
      "zyvo.OutputBinding.AttributesEntry",
      "zyvo.DefineFunction.AttributesEntry",
      "zyvo.Feature.AttributesEntry",
      "zyvo.Target.AttributesEntry",
      "zyvo.LocalOutlierFactor.MetricParamsEntry",
      "zyvo.Node.MetadataEntry",
      "zyvo.NodeOutput.AttributesEntry",
  };
  return *table;
}

// The expected enums, package-level and nested alike. Equal value names in two enums need not
// share a number: IS_MISSING is 7 in zyvo.SimplePredicate.Operator but 9 in zyvo.Tree.SplitOp,
// where IN_SET and NOT_IN_SET take 7 and 8. Value 0 is what an unset singular field reads as, so
// for zyvo.Feature.MissingValuePolicy that is MISSING_PROPAGATE.
const std::vector<EnumRow>& enum_table() {
  static const auto* table = new std::vector<EnumRow>{
      {"zyvo.DataType",
       {"DATA_TYPE_UNSPECIFIED", "BOOL", "INT8", "INT16", "INT32", "INT64", "UINT8", "UINT16",
        "UINT32", "UINT64", "FLOAT16", "FLOAT32", "FLOAT64", "STRING", "BYTES", "DATE", "TIME",
        "TIMESTAMP"}},
      {"zyvo.MeasureLevel",
       {"MEASURE_LEVEL_UNSPECIFIED", "CONTINUOUS", "NOMINAL", "ORDINAL", "FLAG"}},
      {"zyvo.TaskType",
       {"TASK_TYPE_UNSPECIFIED", "REGRESSION", "BINARY", "MULTICLASS", "CLUSTERING",
        "ANOMALY_DETECTION"}},
      {"zyvo.OutputRole",
       {"OUTPUT_ROLE_UNSPECIFIED", "PREDICTION", "PROBABILITY", "SCORE", "CONFIDENCE",
        "STANDARD_ERROR", "STANDARD_DEVIATION", "RESIDUAL", "TRANSFORMED_VALUE", "ENTITY_ID",
        "AFFINITY", "CONTRIBUTION", "INTERMEDIATE"}},
      {"zyvo.PostTransform",
       {"POST_TRANSFORM_UNSPECIFIED", "IDENTITY", "SIGMOID", "SIGMOID_BINARY", "SOFTMAX", "LOGIT",
        "PROBIT", "EXP", "CLOGLOG", "CAUCHIT", "LOGLOG"}},
      {"zyvo.SimplePredicate.Operator",
       {"OPERATOR_UNSPECIFIED", "LESS_THAN", "LESS_OR_EQUAL", "GREATER_THAN", "GREATER_OR_EQUAL",
        "EQUAL", "NOT_EQUAL", "IS_MISSING", "IS_NOT_MISSING"}},
      {"zyvo.SimpleSetPredicate.Operator", {"OPERATOR_UNSPECIFIED", "IN", "NOT_IN"}},
      {"zyvo.CompoundPredicate.BooleanOperator",
       {"BOOLEAN_OPERATOR_UNSPECIFIED", "AND", "OR", "XOR", "SURROGATE"}},
      {"zyvo.Feature.MissingValuePolicy",
       {"MISSING_PROPAGATE", "MISSING_AS_VALUE", "MISSING_AS_INVALID"}},
      {"zyvo.Feature.InvalidValuePolicy",
       {"INVALID_RETURN_INVALID", "INVALID_AS_IS", "INVALID_AS_MISSING", "INVALID_AS_VALUE"}},
      {"zyvo.Feature.OutlierValuePolicy",
       {"OUTLIER_AS_IS", "OUTLIER_AS_MISSING", "OUTLIER_AS_EXTREME"}},
      {"zyvo.Target.TargetKind", {"TARGET_KIND_UNSPECIFIED", "REGRESSION", "BINARY", "MULTICLASS"}},
      {"zyvo.Interval.Closure",
       {"CLOSURE_UNSPECIFIED", "OPEN_OPEN", "OPEN_CLOSED", "CLOSED_OPEN", "CLOSED_CLOSED"}},
      {"zyvo.DomainValue.ValueProperty", {"VALID", "INVALID", "MISSING"}},
      {"zyvo.Tree.NodeKind", {"NODE_KIND_UNSPECIFIED", "LEAF", "BRANCH"}},
      {"zyvo.Tree.SplitOp",
       {"SPLIT_OP_UNSPECIFIED", "LESS_THAN", "LESS_OR_EQUAL", "GREATER_THAN", "GREATER_OR_EQUAL",
        "EQUAL", "NOT_EQUAL", "IN_SET", "NOT_IN_SET", "IS_MISSING"}},
      {"zyvo.TreeEnsemble.Aggregation",
       {"AGGREGATION_UNSPECIFIED", "SUM", "AVERAGE", "WEIGHTED_SUM", "WEIGHTED_AVERAGE",
        "MAJORITY_VOTE", "SOFT_VOTE", "MIN", "MAX"}},
      {"zyvo.PrototypeClustering.DistanceMeasure",
       {"DISTANCE_MEASURE_UNSPECIFIED", "EUCLIDEAN", "SQUARED_EUCLIDEAN", "MANHATTAN", "COSINE"}},
      {"zyvo.GaussianMixtureClustering.CovarianceType",
       {"COVARIANCE_TYPE_UNSPECIFIED", "FULL", "DIAGONAL", "SPHERICAL"}},
      {"zyvo.NeuralNetwork.Activation",
       {"ACTIVATION_UNSPECIFIED", "IDENTITY", "LOGISTIC", "TANH", "RELU", "SOFTMAX"}},
      {"zyvo.SVM.MulticlassStrategy",
       {"MULTICLASS_STRATEGY_UNSPECIFIED", "ONE_VS_REST", "ONE_VS_ONE"}},
      {"zyvo.KernelSVM.KernelType",
       {"KERNEL_TYPE_UNSPECIFIED", "LINEAR", "POLY", "RBF", "SIGMOID"}},
      {"zyvo.AnomalyDetection.DetectionMode",
       {"DETECTION_MODE_UNSPECIFIED", "OUTLIER_DETECTION", "NOVELTY_DETECTION"}},
      {"zyvo.AnomalyDetection.ScorePolarity",
       {"SCORE_POLARITY_UNSPECIFIED", "HIGHER_MORE_ABNORMAL", "LOWER_MORE_ABNORMAL"}},
  };
  return *table;
}

// Reaches the file through the root message's generated descriptor, so the tests examine the
// schema compiled into this binary and need no .proto file at run time.
const FileDescriptor* schema_file() { return zyvo::ZYVOModel::descriptor()->file(); }

// Records `message`, then every message and enum declared inside it at whatever depth, adding to
// the two maps without clearing them. The pointers are borrowed from protobuf's descriptor pool
// and must not be deleted.
void collect(const Descriptor* message, std::map<std::string, const Descriptor*>& messages,
             std::map<std::string, const EnumDescriptor*>& enums) {
  // Full names are unique within a descriptor pool, so no entry overwrites another. Short names
  // would collide: zyvo.SimplePredicate and zyvo.SimpleSetPredicate both declare an enum called
  // Operator.
  messages[message->full_name()] = message;
  // Map entry types come in here as well, since protobuf declares them as messages nested in the
  // one that holds the map field. That is why they count towards the message total.
  for (int i = 0; i < message->nested_type_count(); ++i)
    collect(message->nested_type(i), messages, enums);
  // Reaches nested enums only; those at package level belong to no message and are added by
  // schema().
  for (int i = 0; i < message->enum_type_count(); ++i)
    enums[message->enum_type(i)->full_name()] = message->enum_type(i);
}

// Every message and enum of the file, flattened out of its nesting and keyed by full name, so that
// the tests can look table rows up directly and compare whole sets of names.
struct Schema {
  std::map<std::string, const Descriptor*> messages;
  std::map<std::string, const EnumDescriptor*> enums;
};

// The walked schema, shared by the tests. It covers one file only, which is complete as long as
// that file imports nothing; the first test checks this.
const Schema& schema() {
  // The lambda is called on the spot, and its result initialises the static once, on the first
  // call. Like the tables, the object is never deleted.
  static const auto* walked = [] {
    auto* s = new Schema;
    const FileDescriptor* file = schema_file();
    // Only top-level messages are listed by the file itself; collect descends from each of them to
    // the nested ones.
    for (int i = 0; i < file->message_type_count(); ++i)
      collect(file->message_type(i), s->messages, s->enums);
    // These are the enums that no message contains, so collect cannot reach them. Without this
    // loop zyvo.DataType and its package-level siblings would be absent from the map.
    for (int i = 0; i < file->enum_type_count(); ++i)
      s->enums[file->enum_type(i)->full_name()] = file->enum_type(i);
    return s;
  }();
  return *walked;
}

// The type in the spelling the tables use. For example `dtype` of zyvo.TensorType gives
// "zyvo.DataType", `shape` gives "int64", and a map field gives the name of its entry message.
std::string type_of(const FieldDescriptor* field) {
  // Named types have to be handled before the last line, because type_name() answers just
  // "message" or "enum" for them and would let one message type stand in for another. Both
  // accessors return null when the field is of another kind.
  if (field->message_type() != nullptr) return field->message_type()->full_name();
  if (field->enum_type() != nullptr) return field->enum_type()->full_name();
  return field->type_name();
}

// Whether a repeated field of this type can use the packed encoding, which protobuf allows for
// numbers, bools and enums but not for length-delimited values.
bool is_packable(const FieldDescriptor* field) {
  // CPPTYPE_STRING covers both string and bytes, so these two tests leave exactly the numeric
  // types, bool and enum. Tree.node_kind, a repeated enum, is packable; BytesList.values is not.
  return field->cpp_type() != FieldDescriptor::CPPTYPE_STRING &&
         field->cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE;
}

// Checks the properties of the file that the other tests build on: the package prefix of all table
// names, proto3 rules for presence and packing, and a single file that holds every type.
TEST(SchemaDescriptor, FileIsOneSelfContainedProto3Package) {
  const FileDescriptor* file = schema_file();
  EXPECT_EQ(file->name(), "zyvo.proto");
  EXPECT_EQ(file->package(), "zyvo");
  // Under proto3 a plain scalar field has implicit presence and a repeated number is packed by
  // default; expect_fields relies on both.
  EXPECT_EQ(file->syntax(), FileDescriptor::SYNTAX_PROTO3);
  // An import could bring in message types from another file, which schema() would not walk and
  // the totals would not count.
  EXPECT_EQ(file->dependency_count(), 0);
  EXPECT_EQ(file->service_count(), 0);
  EXPECT_EQ(file->extension_count(), 0);
}

// Checks every field of `message` against `fields`, and that the message has no other field.
void expect_fields(const Descriptor* message, const std::vector<FieldRow>& fields) {
  // Together with the lookups below this shows that the two lists are the same: every expected
  // name is found and there are no more fields than names. It does not stop the function, so a
  // wrong count is followed by the per-field failures; a field missing from the table shows up
  // only as this difference.
  EXPECT_EQ(message->field_count(), static_cast<int>(fields.size()));
  // The oneofs that the rows name, each once however many members it has: the eight kOneof rows of
  // zyvo.Tensor all say "data" and leave one entry.
  std::set<std::string> real_oneofs;
  int optionals = 0;
  for (const FieldRow& expected : fields) {
    // Adds the field's name to any failure in this iteration. Callers set a trace with the
    // message's name, so a report carries both.
    SCOPED_TRACE(expected.name);
    const FieldDescriptor* field = message->FindFieldByName(expected.name);
    // The checks below dereference the field, so a missing one must stop here. In this helper the
    // assertion returns from expect_fields only: the remaining fields of this message are skipped,
    // while the calling test goes on to its next row.
    ASSERT_NE(field, nullptr);
    EXPECT_EQ(field->number(), expected.number);
    EXPECT_EQ(type_of(field), expected.type);
    // Protobuf represents a map as a repeated field of entry messages, so kMap rows have to report
    // repeated too; the is_map check that follows tells the two apart.
    EXPECT_EQ(field->is_repeated(), expected.label == kRepeated || expected.label == kMap);
    EXPECT_EQ(field->is_map(), expected.label == kMap);
    // The keyword itself is tested because presence cannot separate the labels for message fields,
    // which have it anyway: in zyvo.Linear both `coefficients` (kSingular) and `intercept`
    // (kOptional) have presence, but only the second is declared `optional`.
    EXPECT_EQ(field->has_optional_keyword(), expected.label == kOptional);
    // Null both for a field outside any oneof and for a proto3 `optional` one. containing_oneof()
    // would return the synthetic oneof of an optional field, and every kOptional row would then
    // fail the name comparison.
    const auto* oneof = field->real_containing_oneof();
    EXPECT_EQ(oneof == nullptr ? "" : oneof->name(), expected.oneof);
    // Limited to kOneof rows, as the empty name of the others would enter the set as one more
    // oneof and upset the count after the loop.
    if (expected.label == kOneof) real_oneofs.insert(expected.oneof);
    if (expected.label == kOptional) {
      ++optionals;
      // Presence is what lets a reader tell an unset value from a zero: `degree` of zyvo.KernelSVM
      // is an int32 that can be absent or explicitly 0.
      EXPECT_TRUE(field->has_presence());
    }
    // Packed is the written form of every repeated number; readers accept both.
    if (expected.label == kRepeated && is_packable(field)) {
      // Fails for a field marked [packed = false]. The check covers repeated enums such as
      // Tree.split_op as well as plain numbers.
      EXPECT_TRUE(field->is_packed());
    }
  }
  // A proto3 `optional` field adds one synthetic oneof of its own.
  EXPECT_EQ(message->real_oneof_decl_count(), static_cast<int>(real_oneofs.size()));
  // The synthetic oneofs are part of oneof_decl_count() but not of the real count. For zyvo.SVM
  // the real one is `implementation` and `multiclass_strategy` adds one, so 2 is expected;
  // zyvo.Linear has no real oneof and three optional fields, so 3.
  EXPECT_EQ(message->oneof_decl_count(), message->real_oneof_decl_count() + optionals);
}

// Fixes the totals as plain numbers, independent of the tables. A type added to both the schema
// and a table passes the comparisons below but still fails here until the number is changed
// deliberately.
TEST(SchemaDescriptor, HoldsEightyNineMessagesAndTwentyFourEnums) {
  // 78 messages written in the schema plus the 11 entry types that protobuf generates for map
  // fields.
  EXPECT_EQ(schema().messages.size(), 89u);
  EXPECT_EQ(schema().enums.size(), 24u);
  int map_entries = 0;
  for (const auto& [name, message] : schema().messages) {
    // Protobuf sets this option on the entry types it generates, which makes it the reliable mark
    // of a map entry; the name ending in "Entry" is not, as zyvo.TensorEntry is an ordinary
    // message.
    if (message->options().map_entry()) ++map_entries;
  }
  EXPECT_EQ(map_entries, 11);
}

// Compares names only, in both directions: a message without a row and a row without a message
// both fail. The field tests start from the table rows, so on their own they would never notice a
// message that no table lists.
TEST(SchemaDescriptor, MessagesAreExactlyThoseOfTheTables) {
  std::set<std::string> expected;
  for (const MessageRow& row : message_table()) {
    // insert() reports false for a name already present. The set would otherwise swallow a
    // duplicate silently, whether it is repeated within one table or appears in both.
    EXPECT_TRUE(expected.insert(row.name).second) << "table lists " << row.name << " twice";
  }
  for (const std::string& name : map_entry_table()) {
    EXPECT_TRUE(expected.insert(name).second) << "table lists " << name << " twice";
  }
  std::set<std::string> actual;
  for (const auto& [name, message] : schema().messages) actual.insert(name);
  EXPECT_EQ(actual, expected);
}

TEST(SchemaDescriptor, FieldsMatchTheTable) {
  for (const MessageRow& row : message_table()) {
    SCOPED_TRACE(row.name);
    auto found = schema().messages.find(row.name);
    // The iterator is dereferenced below, so an unknown name must stop the test. Here the
    // assertion leaves the test body itself, and later rows go unchecked until this one is
    // resolved.
    ASSERT_NE(found, schema().messages.end());
    // Catches a map entry type listed in message_table. The comparison of names merges the two
    // tables and cannot tell which one a name came from.
    EXPECT_FALSE(found->second->options().map_entry());
    expect_fields(found->second, row.fields);
  }
}

// Reuses expect_fields on the generated entry messages, so a map whose key or value is no longer a
// string fails here, although the field that uses it still has the same type name in
// message_table.
TEST(SchemaDescriptor, MapEntriesAreStringToString) {
  for (const std::string& name : map_entry_table()) {
    SCOPED_TRACE(name);
    auto found = schema().messages.find(name);
    ASSERT_NE(found, schema().messages.end());
    // The counterpart of the check in FieldsMatchTheTable: an ordinary message must not be listed
    // as a map entry, even if it has the same two string fields.
    EXPECT_TRUE(found->second->options().map_entry());
    // The same two rows serve for every entry type. They are kSingular because a map entry's key
    // and value are neither repeated nor declared `optional`, and the exact field count rules out
    // a third field.
    expect_fields(found->second,
                  {{"key", 1, "string", kSingular}, {"value", 2, "string", kSingular}});
  }
}

// Works in two stages: the sets of full names must agree, so an enum absent from the table is
// noticed, and then each row is checked value by value.
TEST(SchemaDescriptor, EnumsMatchTheTable) {
  std::set<std::string> expected;
  for (const EnumRow& row : enum_table()) expected.insert(row.name);
  std::set<std::string> actual;
  for (const auto& [name, enum_type] : schema().enums) actual.insert(name);
  EXPECT_EQ(actual, expected);

  for (const EnumRow& row : enum_table()) {
    SCOPED_TRACE(row.name);
    auto found = schema().enums.find(row.name);
    ASSERT_NE(found, schema().enums.end());
    const EnumDescriptor* enum_type = found->second;
    // With as many values as names, and each number from 0 to size - 1 found below, every number
    // is used exactly once. That rules out gaps, negative numbers and aliases, none of which the
    // loop could see by itself.
    ASSERT_EQ(enum_type->value_count(), static_cast<int>(row.values.size()));
    for (int number = 0; number < static_cast<int>(row.values.size()); ++number) {
      // Looked up by number rather than by declaration index, since the number is what model files
      // store. Reordering the lines of the enum in the schema is harmless; for zyvo.DataType
      // number 11 must be FLOAT32 wherever it is declared.
      const auto* value = enum_type->FindValueByNumber(number);
      ASSERT_NE(value, nullptr) << "no value " << number;
      // A value's name() is the short one, without package or enum, which is why the table lists
      // "LESS_THAN" for two different enums.
      EXPECT_EQ(value->name(), row.values[number]);
    }
  }
}

// The five shared enums sit at package level, where the runtime and the loader name them.
TEST(SchemaDescriptor, SharedEnumsAreTopLevel) {
  // The file lists only enums declared outside messages, 5 of the 24; the other 19 are nested.
  // Comparing the whole set also fails when a further enum is moved up to package level.
  const FileDescriptor* file = schema_file();
  std::set<std::string> top_level;
  for (int i = 0; i < file->enum_type_count(); ++i) top_level.insert(file->enum_type(i)->name());
  // The parentheses around the expected set are needed: the preprocessor does not treat braces as
  // grouping and would split the list at its commas into extra macro arguments.
  EXPECT_EQ(top_level, (std::set<std::string>{"DataType", "MeasureLevel", "TaskType", "OutputRole",
                                              "PostTransform"}));
}

}  // namespace
}  // namespace schema_descriptor_test
