-- A site whose volume pages compute their image list in packed page script.
strVersion = "1.1.1.17"

function Yomiraku_ParseImages(url)
  local page = ykapi2.HttpGet(url, "http://comic.test/")
  if not page then error("cannot fetch " .. url) end
  local packed = page:match("eval(%(function%(p,a,c,k,e,d%).-%)%))\n")
  if not packed then error("no packed script") end
  local js = ykapi2.NewObject("JsInterpreter")
  local code = js:Eval(packed)
  if type(code) ~= "string" or not js:Run(code) then error("cannot unpack") end
  local count = js:Eval("chapter.pages.length")
  ykapi2.Notify("count", count)
  local images = {}
  for i = 0, count - 1 do
    local image = js:Eval("chapter.pages[" .. i .. "]")
    ykapi2.Notify("URL", image)
    images[#images + 1] = { url = image }
  end
  return images
end
