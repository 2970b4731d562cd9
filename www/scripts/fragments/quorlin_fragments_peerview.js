// The open peer: its name and system above the chat with it. The view stays while
// other peers are chosen; each choice only changes the peer it shows.
(function () {
  'use strict';

  quorlin_app.directive('peerview', ['$rootScope', 'ZelkPeers', 'ZelkUtils',
    function ($rootScope, ZelkPeers, ZelkUtils) {
      return {
        restrict: 'E',
        scope: true,
        templateUrl: 'scripts/fragments/peerview.html',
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
