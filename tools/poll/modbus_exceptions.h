// The standard meanings of the Modbus exception codes, one table for every command that names
// an exception reply.
#pragma once

// ModbusExceptionName: "illegal data address" for code 2, ...; null for a code the standard
// does not define.
const char* ModbusExceptionName(int code);
