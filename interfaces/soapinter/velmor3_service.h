// clang-format off
// The SOAP interface's two services as soapcpp2 reads them: the build generates
// the serializers, the client stub and the namespace table from this file. It is
// soapcpp2 input, never included by C++ code (the //gsoap lines are directives).
//
// Both operations are document style without a wrapper element: the parameters
// stand directly in the SOAP 1.2 Body (hipriority first, which is how the
// server tells the operations apart), and the response Body holds the status
// element alone. The WSDL documents beside this file describe the same messages.

//gsoap nvk1 service name:      Velmor3RequestService
//gsoap nvk1 service style:     document
//gsoap nvk1 service encoding:  literal
//gsoap nvk1 service namespace: urn:velmor:Velmor3Request
//gsoap nvk1 service location:  http://localhost:6990/Velmor3RequestService/
//gsoap nvk1 schema namespace:  urn:velmor:Velmor3Request
//gsoap nvk1 schema form:       qualified

//gsoap nvk2 service name:      Velmor3ResponseService
//gsoap nvk2 service style:     document
//gsoap nvk2 service encoding:  literal
//gsoap nvk2 service namespace: urn:velmor:Velmor3Response
//gsoap nvk2 service location:  http://localhost:6991/Velmor3ResponseService/
//gsoap nvk2 schema namespace:  urn:velmor:Velmor3Response
//gsoap nvk2 schema form:       qualified

// The EDI text, as XML character data.
typedef char *nvk1__payload;
typedef char *nvk2__payload;

// Served by soapinter on insocket_port; its response is sent only when the
// transaction's final report arrives. The leading "__" keeps the operation
// element out of the Body.
//gsoap nvk1 service method-action: Velmor3Request_USCOREsvc ""
int __nvk1__Velmor3Request_USCOREsvc(bool nvk1__hipriority, nvk1__payload nvk1__request,
                                     int *nvk1__status);

// Offered by the application at outsocket_port; soapinter calls it once per
// inbound message and does not look at the status it answers.
//gsoap nvk2 service method-action: Velmor3Response_USCOREsvc ""
int __nvk2__Velmor3Response_USCOREsvc(bool nvk2__hipriority, nvk2__payload nvk2__response,
                                      int *nvk2__status);
