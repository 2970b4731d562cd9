// The open peer: its name and system above the chat with it. The view stays while
// other peers are chosen; each choice only changes the peer it shows.
(function () {
  'use strict';

  quorlin_app.directive('peerview', ['$rootScope', 'ZelkPeers', 'ZelkUtils',
    function ($rootScope, ZelkPeers, ZelkUtils) {
      return {
        restrict: 'E',
        scope: true,
        template:
          '<div class="fragment peerview">' +
          '  <div class="profile default-primary-color" ng-if="!small_screen_at_start">' +
          '    <div class="profile_content">' +
          '      <table><tr>' +
          '        <td style="width: 50px;"><img src="images/icons/arrowrighta.png" alt="" style="width: 50px;"></td>' +
          '        <td><h1 class="peer_alias" ng-bind="peer.alias"></h1>' +
          '            <h2 class="peer_sys_info" ng-bind="peer.sys_info"></h2></td>' +
          '      </tr></table>' +
          '    </div>' +
          '  </div>' +
          '  <div class="default-primary-color" ng-if="small_screen_at_start" style="height: 50px; display: flex;' +
          '       align-items: center; color: white;">' +
          '    <div class="button accent-color back_button" ng-click="switch_page(\'home\')"' +
          '         style="width: 40px; height: 40px; margin: 0 10px;">' +
          '      <img src="images/icons/arrowlefta.png" alt="" style="width: 30px;">' +
          '    </div>' +
          '    <div style="overflow: hidden; white-space: nowrap; text-overflow: ellipsis;">' +
          '      <div class="peer_alias" ng-bind="peer.alias"></div>' +
          '      <div class="peer_sys_info" ng-bind="peer.sys_info" style="font-size: 12px;"></div>' +
          '    </div>' +
          '  </div>' +
          '  <div style="position: absolute; left: 0; right: 0; bottom: 0;"' +
          '       ng-style="{ top: small_screen_at_start ? \'50px\' : \'130px\' }">' +
          '    <chat></chat>' +
          '  </div>' +
          '</div>',
        link: function (scope) {
          scope.small_screen_at_start = $rootScope.small_screen;
          scope.peer = {};
          ZelkUtils.when_translated(function () {
            scope.peer = ZelkPeers.peerid_to_peer($rootScope.selected_peer) || {};
            scope.$on('chat_peer_changed', function (event, id) {
              scope.peer = ZelkPeers.peerid_to_peer(id) || {};
            });
          });
        }
      };
    }]);
})();
