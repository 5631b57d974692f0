/*
 * Holds the gateway's interface description as one constant text and hands out a view of it. The
 * text is fixed at compile time, so there is nothing to load, parse or free here, and no call can
 * fail. Inside the text, the operations under "paths" point by "$ref" to the shapes under
 * "definitions", and their "tags" are gathered into sections by "x-tagGroups" at the end. An edit
 * to one of these parts usually needs a matching edit in another.
 */
#include "api/api_document.h"

namespace gw::api {
namespace {

// The raw literal keeps quotes, backslashes and line ends as typed, so every character between the
// delimiters is published, and a C++ comment placed inside would become part of the JSON and break
// it. The opening brace follows the delimiter directly and the closing one precedes it, which
// leaves no blank line at either end. "basePath" repeats kBasePath from the header, and nothing
// here ties the two together, so change both at once. It ends in a slash while each path begins
// with one: "/v1/info" stands for "/orvane/http-gwy/v1/info", with a single slash at the join.
constexpr std::string_view kDocument = R"json({
  "swagger": "2.0",
  "info": {
    "description": "This is the Public API for Vadric Orvane HTTP Gateway",
    "title": "Vadric Orvane HTTP Gateway",
    "version": "Beta"
  },
  "basePath": "/orvane/http-gwy/",
  "paths": {
    "/v1/download": {
      "post": {
        "operationId": "postTransferSpecForDownload",
        "tags": [
          "TransferSpec"
        ],
        "summary": "POST request to submit download transfer spec",
        "description": "Provides an endpoint for submitting download transfer spec",
        "consumes": [
          "application/json"
        ],
        "produces": [
          "application/json"
        ],
        "parameters": [
          {
            "in": "body",
            "name": "transfer_spec",
            "required": true,
            "description": "Transfer Spec For Download",
            "schema": {
              "type": "object",
              "required": [
                "transfer_spec"
              ],
              "properties": {
                "transfer_spec": {
                  "$ref": "#/definitions/downloadTransferSpec"
                }
              }
            }
          }
        ],
        "responses": {
          "200": {
            "description": "Success",
            "schema": {
              "$ref": "#/definitions/transferSpecDownloadResponse"
            }
          },
          "400": {
            "description": "Invalid Request",
            "schema": {
              "$ref": "#/definitions/errorResponse"
            }
          },
          "500": {
            "description": "Internal Server Error",
            "schema": {
              "$ref": "#/definitions/errorResponse"
            }
          }
        }
      }
    },
    "/v1/download/{transfer_spec_id}": {
      "get": {
        "operationId": "getFileDownloadUsingTransferSpecID",
        "tags": [
          "FileDownload"
        ],
        "summary": "Downloads files and folder using the transfer spec ID",
        "description": "Downloads files and folder using the transfer spec ID",
        "consumes": [
          "application/json"
        ],
        "produces": [
          "application/json"
        ],
        "parameters": [
          {
            "in": "path",
            "name": "transfer_spec_id",
            "type": "string",
            "required": true,
            "description": "Transfer Spec Id associated with the POST submittion of transfer spec request"
          }
        ],
        "responses": {
          "200": {
            "description": "Success"
          },
          "400": {
            "description": "Error.",
            "schema": {
              "$ref": "#/definitions/errorResponse"
            }
          },
          "404": {
            "description": "Not found",
            "schema": {
              "$ref": "#/definitions/errorResponse"
            }
          },
          "500": {
            "description": "Internal Server Error",
            "schema": {
              "$ref": "#/definitions/errorResponse"
            }
          }
        }
      }
    },
    "/v1/file/download": {
      "get": {
        "operationId": "getFileDownload",
        "tags": [
          "FileDownload"
        ],
        "summary": "Download a single file.",
        "description": "Downloads a single file using the query parameters listed.",
        "parameters": [
          {
            "in": "query",
            "name": "path",
            "type": "string",
            "required": true,
            "description": "The absolute file path in the storage attached to the ZELT node."
          },
          {
            "in": "query",
            "name": "node",
            "type": "string",
            "required": true,
            "description": "The ZELT node address - protocol(http/https) with domain/IP:port."
          },
          {
            "in": "query",
            "name": "user",
            "type": "string",
            "required": true,
            "description": "The user name configured on the ZELT node."
          }
        ],
        "responses": {
          "200": {
            "description": "Success"
          },
          "400": {
            "description": "Error.",
            "schema": {
              "$ref": "#/definitions/errorResponse"
            }
          },
          "404": {
            "description": "Not found",
            "schema": {
              "$ref": "#/definitions/errorResponse"
            }
          },
          "500": {
            "description": "Internal Server Error",
            "schema": {
              "$ref": "#/definitions/errorResponse"
            }
          }
        }
      }
    },
    "/v1/info": {
      "get": {
        "operationId": "getGatewayConfig",
        "tags": [
          "Gateway"
        ],
        "summary": "GET request for retrieving HTTP Gateway configurations",
        "description": "Provides basic endpoint to check HttpGateway server configuration",
        "responses": {
          "200": {
            "description": "Success",
            "schema": {
              "$ref": "#/definitions/gatewayConfig"
            }
          },
          "500": {
            "description": "Internal Server Error",
            "schema": {
              "$ref": "#/definitions/errorResponse"
            }
          }
        }
      },
      "options": {
        "operationId": "getGatewayConfigOptions",
        "tags": [
          "Gateway"
        ],
        "summary": "GET request for retrieving HTTP Gateway configurations",
        "description": "Provides basic endpoint to check HttpGateway server configuration",
        "responses": {
          "200": {
            "description": "Success",
            "schema": {
              "$ref": "#/definitions/gatewayConfig"
            }
          },
          "500": {
            "description": "Internal Server Error",
            "schema": {
              "$ref": "#/definitions/errorResponse"
            }
          }
        }
      }
    },
    "/v1/upload/": {
      "get": {
        "operationId": "postFileWithTransferFileSpec",
        "tags": [
          "TransferSpecFileUpload"
        ],
        "summary": "Uploads files and folder using the transfer spec and the communication is over a web socket connection",
        "description": "Uploads files and folder using the transfer spec and the communication is over a web socket connection",
        "responses": {
          "200": {
            "description": "Success",
            "schema": {
              "$ref": "#/definitions/successResponse"
            }
          },
          "400": {
            "description": "Error.",
            "schema": {
              "$ref": "#/definitions/errorResponse"
            }
          },
          "404": {
            "description": "Not found",
            "schema": {
              "$ref": "#/definitions/errorResponse"
            }
          },
          "500": {
            "description": "Internal Server Error",
            "schema": {
              "$ref": "#/definitions/errorResponse"
            }
          }
        }
      }
    }
  },
  "definitions": {
    "downloadTransferSpec": {
      "type": "object",
      "required": [
        "remote_host",
        "token",
        "paths",
        "direction"
      ],
      "properties": {
        "direction": {
          "type": "string",
          "description": "direction can be either send or recv"
        },
        "paths": {
          "type": "array",
          "description": "Arry of source file paths",
          "items": {
            "type": "object",
            "required": [
              "source"
            ],
            "properties": {
              "source": {
                "type": "string",
                "description": "Source File Path"
              }
            }
          }
        },
        "remote_host": {
          "type": "string",
          "description": "Remote host address"
        },
        "token": {
          "type": "string",
          "description": "Authentication token"
        }
      },
      "additionalProperties": true
    },
    "errorResponse": {
      "type": "object",
      "properties": {
        "_messageCode_": {
          "type": "string",
          "description": "error code"
        },
        "_statusCode_": {
          "type": "integer",
          "format": "int64",
          "description": "http error code"
        },
        "exception": {
          "type": "string",
          "description": "string representation of the error"
        },
        "message": {
          "type": "string",
          "description": "error message"
        }
      }
    },
    "gatewayConfig": {
      "type": "object",
      "properties": {
        "download_endpoint": {
          "type": "string",
          "description": "Download transfer spec endpoint"
        },
        "endpoints": {
          "type": "array",
          "description": "Arry of endpoints",
          "items": {
            "type": "string"
          }
        },
        "name": {
          "type": "string",
          "description": "Gateway Name"
        },
        "upload_endpoint": {
          "type": "string",
          "description": "Upload transfer spec and file(s)/folders endpoint"
        },
        "version": {
          "type": "string",
          "description": "Gateway Version"
        },
        "websocket_url": {
          "type": "string",
          "description": "Websocket URL for uploading transfer spec and file(s)/folders"
        }
      }
    },
    "successResponse": {
      "type": "object",
      "properties": {
        "_messageCode_": {
          "type": "string",
          "description": "message code"
        },
        "message": {
          "type": "string",
          "description": "message"
        }
      }
    },
    "transferSpecDownloadResponse": {
      "type": "object",
      "properties": {
        "transfer_spec_id": {
          "type": "string",
          "description": "Transfer Spec ID associated with the transfer spec."
        },
        "url": {
          "type": "string",
          "description": "Download URL received from submitting the download transfer spec"
        }
      }
    }
  },
  "tags": [
    {
      "name": "Gateway",
      "description": "API to act a gateway for connecting to Orvane Node file transfer"
    }
  ],
  "x-tagGroups": [
    {
      "name": "Gateway",
      "tags": [
        "Gateway"
      ]
    },
    {
      "name": "TransferSpec",
      "tags": [
        "TransferSpec"
      ]
    },
    {
      "name": "Download",
      "tags": [
        "FileDownload"
      ]
    },
    {
      "name": "Upload",
      "tags": [
        "TransferSpecFileUpload"
      ]
    }
  ]
})json";

}  // namespace

// Each call returns a view of the same static characters, with no copy made. The view stays valid
// for the life of the program, so a caller may keep it, or pieces cut from it, and may read it
// from several threads without a lock. As the view is a compile-time constant, the function also
// works during the static initialisation of other files.
std::string_view ApiDocument() { return kDocument; }

}  // namespace gw::api
