# Turns config/ipc.json (and the page bridge and its relay) into the generated header
# framework/ipc_contract.h, so host and page read one definition. Re-runs
# whenever one of them changes.
set(QAVO_IPC_CONTRACT_FILE "${CMAKE_SOURCE_DIR}/config/ipc.json")
set(QAVO_BRIDGE_SCRIPT_FILE "${CMAKE_CURRENT_LIST_DIR}/bridge.js")
set(QAVO_BRIDGE_RELAY_SCRIPT_FILE "${CMAKE_CURRENT_LIST_DIR}/bridge_relay.js")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  "${QAVO_IPC_CONTRACT_FILE}" "${QAVO_BRIDGE_SCRIPT_FILE}" "${QAVO_BRIDGE_RELAY_SCRIPT_FILE}")
file(READ "${QAVO_IPC_CONTRACT_FILE}" QAVO_IPC_JSON)
file(READ "${QAVO_BRIDGE_SCRIPT_FILE}" QAVO_BRIDGE_JS)
file(READ "${QAVO_BRIDGE_RELAY_SCRIPT_FILE}" QAVO_BRIDGE_RELAY_JS)
foreach(pair
    "PAGE_SCHEME;pageScheme" "PAGE_HOST;pageHost" "PAGE_ORIGIN;pageOrigin"
    "IPC_SCHEME;ipcScheme" "IPC_HOST;ipcHost" "BRIDGE_GLOBAL;bridgeGlobal" "HOST_FACTS_GLOBAL;hostFactsGlobal"
    "CHANNEL_PREFIX;channelPrefix" "INVOKE_KEY_MEMBER;invokeKeyMember"
    "MESSAGE_HANDLER;messageHandler" "MAX_BODY_BYTES;maxBodyBytes")
  list(GET pair 0 var)
  list(GET pair 1 member)
  string(JSON QAVO_IPC_${var} GET "${QAVO_IPC_JSON}" ${member})
endforeach()
foreach(pair "INVOKE_KEY;invokeKey" "CALLBACK;callback" "ERROR;error"
    "RESPONSE_STATUS;responseStatus" "CHANNEL_MESSAGE;channelMessage")
  list(GET pair 0 var)
  list(GET pair 1 member)
  string(JSON QAVO_IPC_HEADER_${var} GET "${QAVO_IPC_JSON}" headers ${member})
endforeach()
set(QAVO_GENERATED_INCLUDE "${CMAKE_BINARY_DIR}/generated")
configure_file("${CMAKE_CURRENT_LIST_DIR}/ipc_contract.h.in"
  "${QAVO_GENERATED_INCLUDE}/framework/ipc_contract.h" @ONLY)
