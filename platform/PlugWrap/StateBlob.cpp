// PLACEHOLDER: replaced by the state blob reader and writer.
